/*
 * Reads a bearer token from a request's Authorization header and builds checks that refuse
 * requests without a matching or well-formed one. bearer_token parses one header value, and
 * request_bearer applies it to the first Authorization header found. tokens_equal compares
 * lengths, then all bytes through CRYPTO_memcmp. Each guard moves its string into the lambda it
 * returns, and require_bearer runs bearer_guard ahead of `next`.
 */
#include "cli/http/auth.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace tarnwick::cli::http_auth {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view value) {
  for (unsigned char c : value) {
    // Any byte outside 32..126 other than tab rejects the whole value, so a control or non-ASCII
    // byte anywhere gives nothing, never a shortened token.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  const size_t space = value.find(' ');
  // The first space must sit at index 6: "Bear x" fails, "Bearer" alone gives npos and fails, and
  // "Bearer  x" passes with the token trimmed to "x".
  if (space != 6) return std::nullopt;
  constexpr std::string_view kScheme = "bearer";
  for (size_t i = 0; i < 6; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  // Skips the six scheme bytes and their space; "Bearer   " yields an empty token.
  return trim_blanks(value.substr(7));
}

std::optional<std::string_view> request_bearer(const http::RequestHeader& request) {
  auto it = request.find(http::bhttp::field::authorization);
  if (it == request.end()) return std::nullopt;
  return bearer_token(std::string_view(it->value().data(), it->value().size()));
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  // The lengths are already equal, so both are empty and no comparison is needed.
  if (expected.empty()) return true;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

http::Guard bearer_guard(std::string token) {
  return [token = std::move(token)](
             const http::RequestHeader& header) -> std::optional<http::Response> {
    const auto presented = request_bearer(header);
    // The request passes only if a token was found and it matches; both failures get the same 401.
    if (presented && tokens_equal(*presented, token)) return std::nullopt;
    return unauthorized_response(401, "WWW-Authenticate", "Bearer",
                                 "unauthorized: missing or invalid bearer token");
  };
}

http::Guard bearer_present_guard(std::string refusal) {
  return [refusal = std::move(refusal)](
             const http::RequestHeader& header) -> std::optional<http::Response> {
    if (request_bearer(header)) return std::nullopt;
    return unauthorized_response(401, "WWW-Authenticate", "Bearer", refusal);
  };
}

http::Handler require_bearer(std::string token, http::Handler next) {
  return [guard = bearer_guard(std::move(token)), next = std::move(next)](http::RequestPtr req,
                                                                          http::Respond respond) {
    if (auto refusal = guard(*req)) {
      respond(std::move(*refusal));
      return;
    }
    next(std::move(req), std::move(respond));
  };
}

}  // namespace tarnwick::cli::http_auth

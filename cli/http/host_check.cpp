/*
 * Decides whether a request's Host, or the authority of an absolute-form target, and its Origin
 * name a host on an allow-list. allowed_hosts builds the list from fixed local names plus a
 * comma-separated extra. authority_host strips userinfo, port and IPv6 brackets from both sides of
 * every comparison. check_host_and_origin checks in order: repeated headers, a present host, an
 * allowed Host, then Origin, and stops at the first refusal. host_guard and guard_host capture the
 * list by value.
 */
#include "cli/http/host_check.hpp"

#include <utility>

namespace tarnwick::cli::http {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    // Each list entry also goes through authority_host, so an entry "example:8080" matches the
    // host "example".
    if (iequals(host, authority_host(a))) return true;
  }
  return false;
}

// The authority of an absolute-form target ("http://host:port/path"), if it is one.
std::optional<std::string_view> target_authority(std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.front() == '/') return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::vector<std::string> allowed_hosts(const std::optional<std::string>& extra) {
  std::vector<std::string> out{"localhost", "127.0.0.1", "::1", std::string(kContainerHostAlias)};
  if (!extra) return out;
  std::string_view rest = *extra;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    // "a, ,b," adds only "a" and "b".
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view authority_host(std::string_view authority) {
  // Userinfo never names the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos) return authority.substr(1, close - 1);
    // An unclosed bracket keeps everything after it: "[::1" gives "::1".
    return authority.substr(1);
  }
  const size_t colon = authority.find(':');
  // A bare IPv6 literal holds more than one colon and carries no port.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    return authority.substr(0, colon);
  }
  return authority;
}

std::optional<Response> check_host_and_origin(const RequestHeader& request,
                                              const std::vector<std::string>& allowed) {
  // Repeated headers are refused before either value is read.
  if (request.count(bhttp::field::host) > 1) {
    return text_response(400, "Bad Request: more than one Host header");
  }
  if (request.count(bhttp::field::origin) > 1) {
    return text_response(400, "Bad Request: more than one Origin header");
  }
  std::optional<std::string_view> authority;
  if (auto it = request.find(bhttp::field::host); it != request.end()) {
    authority = trim(std::string_view(it->value().data(), it->value().size()));
  } else {
    // With no Host header, the authority of an absolute-form target takes its place. An
    // origin-form target gives nothing and leads to the 400 below.
    authority =
        target_authority(std::string_view(request.target().data(), request.target().size()));
  }
  if (!authority || authority->empty())
    return text_response(400, "Bad Request: missing Host header");
  if (!host_allowed(authority_host(*authority), allowed)) {
    return text_response(403, "Forbidden: Host header is not allowed");
  }
  if (auto it = request.find(bhttp::field::origin); it != request.end()) {
    const std::string_view origin = trim(std::string_view(it->value().data(), it->value().size()));
    const size_t scheme_end = origin.find("://");
    bool ok = false;
    // The scheme must be non-empty. "null" has no "://", so ok stays false and the Origin is
    // refused.
    if (scheme_end != std::string_view::npos && scheme_end > 0) {
      std::string_view rest = origin.substr(scheme_end + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      const std::string_view host = authority_host(rest);
      ok = !host.empty() && host_allowed(host, allowed);
    }
    if (!ok) return text_response(403, "Forbidden: Origin header is not allowed");
  }
  return std::nullopt;
}

Guard host_guard(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](const RequestHeader& header) {
    return check_host_and_origin(header, allowed);
  };
}

Handler guard_host(std::vector<std::string> allowed, Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](RequestPtr req, Respond respond) {
    if (auto refusal = check_host_and_origin(*req, allowed)) {
      respond(std::move(*refusal));
      return;
    }
    next(std::move(req), std::move(respond));
  };
}

}  // namespace tarnwick::cli::http

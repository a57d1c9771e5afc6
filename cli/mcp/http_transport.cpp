/*
 * Checks an /mcp request in a fixed order: method, Accept, Content-Type, protocol version header,
 * batch shape, then JSON-RPC parsing. The first failing check decides the status, before any
 * handler runs. Only a single request carrying an id reaches a Session. That Session is built
 * fresh from the factory for each call, with initialize not required, and its answer becomes a 200
 * JSON body. The helpers supply the ASCII lower-casing, trimming and comma splitting that the
 * header checks need.
 */
#include "cli/mcp/http_transport.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cli/mcp/jsonrpc.hpp"

namespace tarnwick::cli::mcp {
namespace {

namespace bhttp = http::bhttp;

// ASCII only; bytes outside A-Z are left unchanged, which is enough for media type names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs, the optional whitespace around HTTP field values and list elements.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of one element of a header list, without parameters, in lower case.
std::string media_type(std::string_view element) {
  // For "Application/JSON; charset=utf-8" the part before ';' is trimmed and lower-cased to
  // "application/json". With no ';' present, find gives npos and substr keeps the whole element.
  return lower(trim(element.substr(0, element.find(';'))));
}

// An absent header gives an empty view, which media_type turns into "", so the Content-Type check
// answers 415.
std::string_view field(const http::Request& request, bhttp::field name) {
  auto it = request.find(name);
  if (it == request.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// Walks the fields starting at the first Accept for as long as the name stays Accept, splitting
// each value on commas. Parameters such as q are dropped along with the rest of the parameters, so
// any listed type counts whatever its weight.
bool accepts_json_and_events(const http::Request& request) {
  bool json = false, events = false;
  for (auto it = request.find(bhttp::field::accept);
       it != request.end() && it->name() == bhttp::field::accept; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (true) {
      const size_t comma = rest.find(',');
      // When comma is npos, substr takes the rest of the value and the loop breaks after this last
      // element.
      const std::string type = media_type(rest.substr(0, comma));
      json = json || type == "application/json";
      events = events || type == "text/event-stream";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return json && events;
}

// Exact, case-sensitive match against kProtocolVersions, applied after trimming.
bool known_protocol_version(std::string_view v) {
  for (std::string_view known : kProtocolVersions) {
    if (known == v) return true;
  }
  return false;
}

http::Response json_status(unsigned status, std::string body) {
  // 11 is HTTP/1.1 in Beast's version encoding.
  http::Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, http::bsv(http::kJson));
  res.body() = std::move(body);
  return res;
}

// Only the first byte that is not JSON whitespace decides. An empty or all-whitespace body is not
// a batch, so it falls through to parse_message, which answers -32700.
bool is_batch(std::string_view body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '[';
  }
  return false;
}

}  // namespace

http::Response serve(const http::Request& request, const SessionFactory& factory,
                     const std::shared_ptr<BlockingPool>& pool) {
  // Checked first, so a GET gets 405 whatever headers it carries.
  if (request.method() != bhttp::verb::post) {
    http::Response res = http::text_response(405, "Method Not Allowed");
    res.set(bhttp::field::allow, "POST");
    return res;
  }
  if (!accepts_json_and_events(request)) {
    return http::text_response(
        406, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (media_type(field(request, bhttp::field::content_type)) != "application/json") {
    return http::text_response(415,
                               "Unsupported Media Type: Content-Type must be application/json");
  }
  // The header is optional, and when it is absent no version check is made. Lookup by string name
  // is case-insensitive in Beast.
  if (auto it = request.find("mcp-protocol-version"); it != request.end()) {
    const std::string_view version = trim(std::string_view(it->value().data(), it->value().size()));
    if (!known_protocol_version(version)) {
      std::string supported;
      for (std::string_view v : kProtocolVersions) {
        if (!supported.empty()) supported += ", ";
        supported += v;
      }
      // The id is null because the body has not been read yet.
      return json_status(
          400, encode_error(nullptr, RpcError{kInvalidRequest,
                                              fmt::format("Bad Request: Unsupported protocol "
                                                          "version: {} (supported versions: {})",
                                                          version, supported)}));
    }
  }
  const std::string& body = request.body();
  // A body starting with '[' is refused before parsing, so no element of a batch is ever run.
  if (is_batch(body)) {
    return json_status(
        400, encode_error(nullptr, RpcError{kInvalidRequest,
                                            "Invalid Request: batch requests are not supported"}));
  }
  Parsed parsed = parse_message(body);
  if (auto* rejection = std::get_if<Rejection>(&parsed)) {
    return json_status(400, encode_error(rejection->id, rejection->error));
  }
  // Client responses and notifications get 202 with no body, and no session is created, so no
  // handler sees them.
  if (std::holds_alternative<Ignored>(parsed) || std::get<Message>(parsed).is_notification) {
    return http::empty_response(202);
  }
  // A new session per POST carries no state between requests; require_initialize false lets a call
  // arrive without a prior initialize.
  auto session = Session::create(factory(), pool, SessionOptions{/*require_initialize=*/false});
  std::optional<std::string> answer = session->process(std::move(parsed));
  // If the session returns no answer, the reply falls back to an empty 202.
  if (!answer) return http::empty_response(202);
  return json_status(200, std::move(*answer));
}

}  // namespace tarnwick::cli::mcp

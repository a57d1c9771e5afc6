/*
 * Turns one JSON-RPC text into a Message, a Rejection or Ignored, and builds answer strings by
 * concatenation. parse_message first bounds nesting with a byte scan and then parses without
 * exceptions. It then checks jsonrpc, method, id and params in that order, so the first fault
 * found decides the error. An id is echoed back only when it is a string or an integer.
 */
#include "cli/mcp/jsonrpc.hpp"

#include <utility>

namespace tarnwick::cli::mcp {
namespace {

using nlohmann::json;

// Null, floats, booleans, arrays and objects are not accepted; an id of 1.5 is refused.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// An id of any other type is replaced by null, so an error answer never echoes an unusable id.
Rejection invalid(json id, std::string message) {
  return Rejection{valid_id(id) ? std::move(id) : json(nullptr),
                   RpcError{kInvalidRequest, std::move(message)}};
}

}  // namespace

// Scans bytes without parsing, so deeply nested input is measured without recursion. Tracking
// escapes keeps brackets inside strings such as "a\"[" from being counted, and stray closers never
// take depth below zero. For "[[{}]]" the result is 3.
size_t json_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Returns as soon as the limit is passed, giving limit+1, so a huge input is not scanned
          // to its end.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Parsed parse_message(std::string_view text) {
  if (json_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return Rejection{nullptr, RpcError{kParseError, "Parse error: nesting too deep"}};
  }
  // With allow_exceptions false, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Rejection{nullptr, RpcError{kParseError, "Parse error"}};
  if (!doc.is_object()) return invalid(nullptr, "Invalid Request: expected a JSON object");

  json id = nullptr;
  bool has_id = false;
  if (auto it = doc.find("id"); it != doc.end()) {
    id = *it;
    has_id = true;
  }
  auto version = doc.find("jsonrpc");
  // The value must be the string "2.0"; the number 2.0 does not compare equal to it.
  if (version == doc.end() || *version != "2.0") {
    return invalid(std::move(id), "Invalid Request: jsonrpc must be \"2.0\"");
  }
  auto method = doc.find("method");
  if (method == doc.end()) {
    // A response to a request we never sent: nothing to answer.
    if (has_id && (doc.contains("result") || doc.contains("error"))) return Ignored{};
    return invalid(std::move(id), "Invalid Request: missing method");
  }
  if (!method->is_string())
    return invalid(std::move(id), "Invalid Request: method must be a string");
  // Checked after method, so a missing method is reported first; the bad id is replaced by null in
  // the answer.
  if (has_id && !valid_id(id)) {
    return invalid(nullptr, "Invalid Request: id must be a string or an integer");
  }
  json params = nullptr;
  // An explicit "params": null counts as absent; arrays are refused, so only named parameters
  // pass.
  if (auto it = doc.find("params"); it != doc.end() && !it->is_null()) {
    if (!it->is_object())
      return invalid(std::move(id), "Invalid Request: params must be an object");
    params = std::move(*it);
  }
  Message m;
  m.method = method->get<std::string>();
  m.params = std::move(params);
  m.id = std::move(id);
  // Only an absent id marks a notification; "id": null was already rejected above.
  m.is_notification = !has_id;
  return m;
}

std::string dump(const json& value) {
  // An indent of -1 gives compact, single-line text.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_result(const json& id, const json& result) {
  // The envelope is concatenated around the dumped values; for example, id 7 with result {} gives
  // {"id":7,"jsonrpc":"2.0","result":{}}.
  std::string out = R"({"id":)";
  out += dump(id);
  out += R"(,"jsonrpc":"2.0","result":)";
  out += dump(result);
  out += '}';
  return out;
}

std::string encode_error(const json& id, const RpcError& error) {
  std::string out = R"({"error":{"code":)";
  out += std::to_string(error.code);
  out += R"(,"message":)";
  // The message goes through dump so that quotes and control characters are escaped.
  out += dump(json(error.message));
  out += R"(},"id":)";
  out += dump(id);
  out += R"(,"jsonrpc":"2.0"})";
  return out;
}

std::string encode_outcome(const json& id, const Outcome& outcome) {
  if (const auto* r = std::get_if<json>(&outcome)) return encode_result(id, *r);
  return encode_error(id, std::get<RpcError>(outcome));
}

}  // namespace tarnwick::cli::mcp

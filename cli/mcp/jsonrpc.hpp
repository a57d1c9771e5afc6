// JSON-RPC 2.0 messages of the MCP protocol layer: parsing one framed message with a depth limit,
// classifying it, and encoding answers. Pure functions; no thread contract.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::cli::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Nesting deeper than this in an incoming message is refused before it is parsed.
inline constexpr size_t kMaxJsonDepth = 64;

struct RpcError {
  int code;
  std::string message;
};

// What a request handler answers: a result value or a JSON-RPC error.
using Outcome = std::variant<nlohmann::json, RpcError>;

// A client request (has an id) or notification (has none).
struct Message {
  std::string method;
  nlohmann::json params;  // null when absent, else an object
  nlohmann::json id;      // a string or an integer for requests; null for notifications
  bool is_notification = false;
};

// A message that must be answered with an error before any handler sees it.
struct Rejection {
  nlohmann::json id;  // the message's id when one could be read, else null
  RpcError error;
};

// A response or other message that needs no answer (the server sends no requests of its own).
struct Ignored {};

using Parsed = std::variant<Message, Rejection, Ignored>;

// Parses one message: malformed JSON or nesting deeper than kMaxJsonDepth gives -32700; valid JSON
// that is no request, notification or response gives -32600. Batches are not supported.
Parsed parse_message(std::string_view text);

// The deepest nesting of arrays and objects in `text`, counted outside strings; stops counting once
// `limit` is exceeded.
size_t json_depth(std::string_view text, size_t limit);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
std::string dump(const nlohmann::json& value);

std::string encode_result(const nlohmann::json& id, const nlohmann::json& result);
std::string encode_error(const nlohmann::json& id, const RpcError& error);
std::string encode_outcome(const nlohmann::json& id, const Outcome& outcome);

}  // namespace tarnwick::cli::mcp

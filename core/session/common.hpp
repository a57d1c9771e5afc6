// Pieces the transcript parsers share: the path checks of the file parsers, JSON text of a
// value, block members read as free values, and the call-name lookup. Internal to the parsers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/session/json_cursor.hpp"
#include "core/session/model.hpp"
#include "core/util/result.hpp"

namespace tarnwick::session::detail {

// "<parser> expects a .jsonl file, got {}" when the source is a folder, "Session file not
// found: {}" when the path's attributes cannot be read.
[[nodiscard]] Status check_file_source(const SessionSource& source, std::string_view parser);

// Compact JSON text: no white space, object members in byte order of their keys.
std::string json_text(const nlohmann::json& value);

// The member's text when it is a JSON string, else empty; `block` may be any value.
std::string_view string_member(const nlohmann::json& block, std::string_view key);

// The block's "type" when the block is an object and the member a string; else empty.
inline std::string_view block_type(const nlohmann::json& block) {
  return string_member(block, "type");
}

inline void keep_long_text(ParsedSession& s, std::string_view text) {
  if (text.size() >= kMinAssistantTextBytes) s.assistant_messages.emplace_back(text);
}

// One log line {"type": ..., "timestamp": ..., "<body_key>": {...} | null, ...}: each named member
// at most once, "type" required, other members skipped. `timestamp` null leaves that member unread
// (skipped like any other). `body` reads a non-null body with the cursor at its value and returns
// false when it is malformed.
template <class Body>
bool decode_envelope(std::string_view line, std::string& type,
                     std::optional<std::string>* timestamp, std::string_view body_key,
                     Body&& body) {
  JsonCursor c(line);
  if (!c.enter_object()) return false;
  bool seen_type = false, seen_ts = false, seen_body = false;
  std::string_view key;
  while (c.next_member(key)) {
    if (key == "type") {
      if (seen_type || !c.read_string(type)) return false;
      seen_type = true;
    } else if (timestamp != nullptr && key == "timestamp") {
      if (seen_ts || !c.read_optional_string(*timestamp)) return false;
      seen_ts = true;
    } else if (key == body_key) {
      if (seen_body) return false;
      seen_body = true;
      if (c.take_null()) continue;
      if (!body(c)) return false;
    } else if (!c.skip_value()) {
      return false;
    }
  }
  return seen_type && c.at_end();
}

// A chat message object {"role": ..., "content": ...}: each at most once, others skipped. `role`
// null leaves that member unread.
inline bool decode_message(JsonCursor& c, std::optional<std::string>* role,
                           nlohmann::json& content) {
  if (!c.enter_object()) return false;
  bool seen_role = false, seen_content = false;
  std::string_view key;
  while (c.next_member(key)) {
    if (role != nullptr && key == "role") {
      if (seen_role || !c.read_optional_string(*role)) return false;
      seen_role = true;
    } else if (key == "content") {
      if (seen_content || !c.read_value(content)) return false;
      seen_content = true;
    } else if (!c.skip_value()) {
      return false;
    }
  }
  return c.ok();
}

// The name of the latest call with each id, so results find their call in constant time.
class CallNames {
 public:
  void add(const ToolCall& call) { latest_[call.id] = call.name; }
  // The name of the latest call with `id`, or empty when none came before.
  std::string find(const std::string& id) const {
    auto it = latest_.find(id);
    return it == latest_.end() ? std::string() : it->second;
  }

 private:
  std::unordered_map<std::string, std::string> latest_;
};

}  // namespace tarnwick::session::detail

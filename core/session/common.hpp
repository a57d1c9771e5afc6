// Pieces the transcript parsers share: the path checks of the file parsers, JSON text of a
// value, block members read as free values, and the call-name lookup. Internal to the parsers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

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

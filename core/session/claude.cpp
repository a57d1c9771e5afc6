// Claude Code: entries of type "user" and "assistant" each wrap one chat message; assistant
// blocks give texts and tool calls, user "tool_result" blocks give results and events (a block
// with "is_error": true is an error whatever its text says).
#include <string>

#include "core/session/common.hpp"
#include "core/session/json_cursor.hpp"
#include "core/session/line_reader.hpp"
#include "core/session/outcome.hpp"
#include "core/session/parser.hpp"

namespace tarnwick::session {
namespace {

struct ClaudeEntry {
  std::string type;
  bool has_message = false;
  nlohmann::json content;  // null when the message has none
};

bool decode(std::string_view line, ClaudeEntry& e) {
  return detail::decode_envelope(line, e.type, nullptr, "message", [&](JsonCursor& c) {
    e.has_message = true;
    return detail::decode_message(c, nullptr, e.content);
  });
}

void apply(ClaudeEntry& e, ParsedSession& s, detail::CallNames& names) {
  if (!e.has_message || (e.type != "assistant" && e.type != "user")) {
    ++s.other_lines;
    return;
  }
  ++s.entry_lines;
  if (e.type == "assistant") {
    if (e.content.is_string()) {
      detail::keep_long_text(s, e.content.get_ref<const std::string&>());
      return;
    }
    if (!e.content.is_array()) return;
    for (const auto& block : e.content) {
      const std::string_view type = detail::block_type(block);
      if (type == "text") {
        detail::keep_long_text(s, detail::string_member(block, "text"));
      } else if (type == "tool_use") {
        ToolCall call;
        call.id = detail::string_member(block, "id");
        call.name = detail::string_member(block, "name");
        if (auto it = block.find("input"); it != block.end()) {
          call.arguments = detail::json_text(*it);
        }
        names.add(call);
        s.tool_calls.push_back(std::move(call));
      }
    }
  } else if (e.type == "user" && e.content.is_array()) {
    for (auto& block : e.content) {
      if (detail::block_type(block) != "tool_result") continue;
      std::string id(detail::string_member(block, "tool_use_id"));
      nlohmann::json value;
      if (auto it = block.find("content"); it != block.end()) value = std::move(*it);
      // Claude Code flags a failed or refused call itself; its own flag outweighs the words.
      const auto flag = block.find("is_error");
      const bool flagged = flag != block.end() && flag->is_boolean() && flag->get<bool>();
      const std::string_view outcome = flagged ? "error" : claude_outcome(result_text(value));
      ToolEvent event{names.find(id), std::string(outcome), std::nullopt};
      if (flagged) {
        s.flagged_failures.insert(id);
      } else {
        s.flagged_failures.erase(id);
      }
      s.tool_results[std::move(id)] = std::move(value);
      s.events.push_back(std::move(event));
    }
  }
}

}  // namespace

Result<ParsedSession> ClaudeParser::parse(const SessionSource& source) const {
  TW_TRY(detail::check_file_source(source, "ClaudeParser"));
  ParsedSession s;
  detail::CallNames names;
  TW_ASSIGN_OR_RETURN(s.skipped_lines, read_lines(source.path, [&](std::string_view line) {
                        ClaudeEntry e;
                        if (!decode(line, e)) return false;
                        apply(e, s, names);
                        return true;
                      }));
  return s;
}

}  // namespace tarnwick::session

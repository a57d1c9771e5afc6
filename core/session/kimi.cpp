// Kimi/OpenClaw: "message" entries wrap one chat message with a role. Tool results carry no call
// id, so each is paired with the oldest unanswered call of the latest assistant message that
// made calls.
#include <deque>
#include <optional>
#include <string>

#include "core/session/common.hpp"
#include "core/session/json_cursor.hpp"
#include "core/session/line_reader.hpp"
#include "core/session/outcome.hpp"
#include "core/session/parser.hpp"

namespace tarnwick::session {
namespace {

// has_message is set only inside the callback that decodes the "message" member. role stays
// nullopt when the message has no role.
struct KimiEntry {
  std::string type;
  std::optional<std::string> timestamp;
  bool has_message = false;
  std::optional<std::string> role;
  nlohmann::json content;
};

bool decode(std::string_view line, KimiEntry& e) {
  return detail::decode_envelope(line, e.type, &e.timestamp, "message", [&](JsonCursor& c) {
    e.has_message = true;
    return detail::decode_message(c, &e.role, e.content);
  });
}

// Text blocks joined by line feeds; a string as it is; anything else as JSON text.
std::string output_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& block : v) {
      // Only "text" blocks whose "text" member is a string are joined. For example,
      // [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives "a\nb".
      if (detail::block_type(block) != "text") continue;
      const auto& obj = block.get_ref<const nlohmann::json::object_t&>();
      auto it = obj.find("text");
      if (it == obj.end() || !it->second.is_string()) continue;
      // The line feed goes only between kept blocks, so skipped blocks add no empty lines.
      if (!first) out += '\n';
      out += it->second.get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  return detail::json_text(v);
}

class KimiState {
 public:
  explicit KimiState(ParsedSession& s) : s_(s) {}

  // Non-message entries count as other lines. Messages with any other role count as entries but
  // change nothing.
  void apply(KimiEntry& e) {
    if (e.type != "message" || !e.has_message) {
      ++s_.other_lines;
      return;
    }
    ++s_.entry_lines;
    const std::string_view role = e.role ? std::string_view(*e.role) : std::string_view();
    if (role == "assistant") {
      assistant(e.content);
    } else if (role == "toolResult") {
      result(output_text(e.content), std::move(e.timestamp));
    }
  }

 private:
  // String content is only text. In array content, text blocks are kept and toolCall blocks become
  // calls in block order. Any other content is ignored.
  void assistant(const nlohmann::json& content) {
    if (content.is_string()) {
      detail::keep_long_text(s_, content.get_ref<const std::string&>());
      return;
    }
    if (!content.is_array()) return;
    std::deque<ToolCall> calls;
    for (const auto& block : content) {
      const std::string_view type = detail::block_type(block);
      if (type == "text") {
        detail::keep_long_text(s_, detail::string_member(block, "text"));
      } else if (type == "toolCall") {
        ToolCall call;
        call.id = detail::string_member(block, "id");
        call.name = detail::string_member(block, "name");
        if (auto it = block.find("arguments"); it != block.end()) {
          call.arguments = detail::json_text(*it);
        }
        // The call is copied into the session's list and moved into this message's queue.
        s_.tool_calls.push_back(call);
        calls.push_back(std::move(call));
      }
    }
    // Calls still pending from an earlier message are never answered by position.
    if (!calls.empty()) pending_ = std::move(calls);
  }

  // The front of pending_ takes each result: for calls A and B, the first result goes to A and the
  // second to B. With none pending, the result goes to the latest call only if its id has no
  // result yet, so a third result for A and B is dropped.
  void result(std::string output, std::optional<std::string> timestamp) {
    if (!pending_.empty()) {
      const ToolCall call = std::move(pending_.front());
      pending_.pop_front();
      record(call, std::move(output), std::move(timestamp));
      return;
    }
    if (s_.tool_calls.empty()) return;
    const ToolCall& last = s_.tool_calls.back();
    if (s_.tool_results.count(last.id) != 0) return;
    record(ToolCall(last), std::move(output), std::move(timestamp));
  }

  // The outcome is derived from the output text. Results are keyed by call id, so a repeated id
  // overwrites the earlier result, while every result still appends one event.
  void record(const ToolCall& call, std::string output, std::optional<std::string> timestamp) {
    ToolEvent event{call.name, std::string(kimi_outcome(output)), std::move(timestamp)};
    s_.tool_results[call.id] = std::move(output);
    s_.events.push_back(std::move(event));
  }

  ParsedSession& s_;
  std::deque<ToolCall> pending_;
};

}  // namespace

Result<ParsedSession> KimiParser::parse(const SessionSource& source) const {
  // Returns early with check_file_source's error.
  TW_TRY(detail::check_file_source(source, "KimiParser"));
  ParsedSession s;
  KimiState state(s);
  // Lines are applied in file order, because pending_ in KimiState carries unanswered calls from
  // one line to the next.
  TW_ASSIGN_OR_RETURN(s.skipped_lines, read_lines(source.path, [&](std::string_view line) {
                        KimiEntry e;
                        if (!decode(line, e)) return false;
                        state.apply(e);
                        return true;
                      }));
  return s;
}

}  // namespace tarnwick::session

// Grok: a session folder. chat_history.jsonl gives the tool calls, the results by call id and
// the assistant texts; events.jsonl (optional) gives completion events with the tool's own
// outcome words. Nothing is paired or judged here.
#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/common.hpp"
#include "core/session/json_cursor.hpp"
#include "core/session/line_reader.hpp"
#include "core/session/parser.hpp"

namespace tarnwick::session {
namespace {

// One decoded chat_history line. Any member that is absent keeps its default value. tool_calls
// receives the elements of the line's "tool_calls" array, in order.
struct ChatEntry {
  std::string type;
  nlohmann::json content;  // null when absent
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
};

// One decoded events.jsonl line. tool_name, outcome and ts stay nullopt whether the member is
// absent or is JSON null.
struct EventEntry {
  std::string type;
  std::optional<std::string> tool_name, outcome, ts;
};

// Each of id, name and arguments must appear exactly once, as a string, and any other member is
// skipped. A call that lacks arguments, or that names id twice, therefore fails the whole chat
// line.
bool decode_call(JsonCursor& c, ToolCall& call) {
  if (!c.enter_object()) return false;
  bool seen[3] = {};
  std::string_view key;
  while (c.next_member(key)) {
    std::string* field = nullptr;
    int slot = -1;
    if (key == "id") field = &call.id, slot = 0;
    else if (key == "name") field = &call.name, slot = 1;
    else if (key == "arguments") field = &call.arguments, slot = 2;
    if (slot < 0) {
      if (!c.skip_value()) return false;
      continue;
    }
    // A repeated field fails here, so a later copy cannot silently overwrite an earlier one.
    if (seen[slot] || !c.read_string(*field)) return false;
    seen[slot] = true;
  }
  return c.ok() && seen[0] && seen[1] && seen[2];
}

bool decode_chat(std::string_view line, ChatEntry& e) {
  JsonCursor c(line);
  if (!c.enter_object()) return false;
  bool seen_type = false, seen_content = false, seen_calls = false, seen_id = false;
  std::string_view key;
  while (c.next_member(key)) {
    if (key == "type") {
      if (seen_type || !c.read_string(e.type)) return false;
      seen_type = true;
    } else if (key == "content") {
      if (seen_content || !c.read_value(e.content)) return false;
      seen_content = true;
    } else if (key == "tool_calls") {
      if (seen_calls || !c.enter_array()) return false;
      seen_calls = true;
      bool first = true;
      while (c.next_element(first)) {
        // Each element gets a fresh ToolCall slot before it is decoded. On failure the half-filled
        // entry is dropped, because the caller discards e.
        if (!decode_call(c, e.tool_calls.emplace_back())) return false;
      }
      // next_element returns false both at ']' and on a failure, and ok() tells the two apart.
      if (!c.ok()) return false;
    } else if (key == "tool_call_id") {
      if (seen_id || !c.read_optional_string(e.tool_call_id)) return false;
      seen_id = true;
    } else if (!c.skip_value()) {
      return false;
    }
  }
  // Only "type" is required. at_end rejects trailing text, so {"type":"x"} 1 fails.
  return seen_type && c.at_end();
}

bool decode_event(std::string_view line, EventEntry& e) {
  JsonCursor c(line);
  if (!c.enter_object()) return false;
  bool seen[4] = {};
  std::string_view key;
  while (c.next_member(key)) {
    std::optional<std::string>* text = nullptr;
    int slot = -1;
    if (key == "type") slot = 0;
    else if (key == "tool_name") text = &e.tool_name, slot = 1;
    else if (key == "outcome") text = &e.outcome, slot = 2;
    else if (key == "ts") text = &e.ts, slot = 3;
    if (slot < 0) {
      if (!c.skip_value()) return false;
      continue;
    }
    if (seen[slot]) return false;
    seen[slot] = true;
    // "type" must be a real string, while the other three members also accept null and leave
    // nullopt.
    if (text != nullptr ? !c.read_optional_string(*text) : !c.read_string(e.type)) return false;
  }
  return seen[0] && c.at_end();
}

// True when stat succeeds. A file that exists but cannot be opened still passes here and then
// fails later with read_lines' I/O error.
bool readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<ParsedSession> GrokParser::parse(const SessionSource& source) const {
  if (source.is_file) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("GrokParser expects a session directory, got {}",
                             source.path.string()));
  }
  const std::filesystem::path chat = source.path / "chat_history.jsonl";
  const std::filesystem::path events = source.path / "events.jsonl";
  // A missing chat file is kNotFound. A missing events file is simply not read, further below.
  if (!readable(chat)) {
    return Error(ErrorCode::kNotFound,
                 fmt::format("chat_history.jsonl not found in {}", source.path.string()));
  }
  ParsedSession s;
  // One pass gives what two would: the assistant texts do not depend on the events file.
  auto on_chat = [&s](std::string_view line) {
    ChatEntry e;
    // Returning false makes read_lines count this line as skipped.
    if (!decode_chat(line, e)) return false;
    if (e.type == "assistant") {
      ++s.entry_lines;
      for (ToolCall& call : e.tool_calls) s.tool_calls.push_back(std::move(call));
      if (e.content.is_string()) detail::keep_long_text(s, e.content.get_ref<const std::string&>());
    } else if (e.type == "tool" || e.type == "tool_result") {
      ++s.entry_lines;
      // A result without a call id is still counted as an entry but is not stored. A repeated id
      // keeps the later content.
      if (e.tool_call_id) s.tool_results[*e.tool_call_id] = std::move(e.content);
    } else {
      ++s.other_lines;
    }
    return true;
  };
  auto on_event = [&s](std::string_view line) {
    EventEntry e;
    if (!decode_event(line, e)) return false;
    if (e.type != "tool_completed") {
      ++s.other_lines;
      return true;
    }
    ++s.entry_lines;
    // An event that lacks either the tool name or the outcome is still counted as an entry, but it
    // adds no ToolEvent.
    if (e.tool_name && e.outcome) {
      s.events.push_back(
          ToolEvent{std::move(*e.tool_name), std::move(*e.outcome), std::move(e.ts)});
    }
    return true;
  };
  // The chat file is read first. If reading the events file then fails, the whole parse returns
  // that error and the chat data is discarded.
  TW_ASSIGN_OR_RETURN(s.skipped_lines, read_lines(chat, on_chat));
  if (readable(events)) {
    TW_ASSIGN_OR_RETURN(const uint64_t events_skipped, read_lines(events, on_event));
    s.skipped_lines += events_skipped;
  }
  return s;
}

}  // namespace tarnwick::session

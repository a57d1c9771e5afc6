// Codex: only "response_item" entries are used; their payload is an assistant message, a
// function call or a function call's output.
#include <optional>
#include <string>

#include "core/session/common.hpp"
#include "core/session/json_cursor.hpp"
#include "core/session/line_reader.hpp"
#include "core/session/outcome.hpp"
#include "core/session/parser.hpp"

namespace tarnwick::session {
namespace {

// Payload members as read; a string member that is absent or null stays empty, while content keeps
// any JSON value.
struct CodexPayload {
  std::optional<std::string> type, role, name, arguments, call_id, output;
  nlohmann::json content;
};

struct CodexEntry {
  std::string type;
  std::optional<std::string> timestamp;
  std::optional<CodexPayload> payload;
};

// Reads the payload object member by member, taking the seven known keys and skipping the rest; a
// repeated known key rejects the whole line.
bool decode_payload(JsonCursor& c, CodexPayload& p) {
  if (!c.enter_object()) return false;
  // type, role, name, arguments, call_id, output, content
  bool seen[7] = {};
  std::string_view key;
  while (c.next_member(key)) {
    std::optional<std::string>* text = nullptr;
    // slot indexes seen, and -1 marks a key that is not read.
    int slot = -1;
    if (key == "type") text = &p.type, slot = 0;
    else if (key == "role") text = &p.role, slot = 1;
    else if (key == "name") text = &p.name, slot = 2;
    else if (key == "arguments") text = &p.arguments, slot = 3;
    else if (key == "call_id") text = &p.call_id, slot = 4;
    else if (key == "output") text = &p.output, slot = 5;
    else if (key == "content") slot = 6;
    if (slot < 0) {
      if (!c.skip_value()) return false;
      continue;
    }
    if (seen[slot]) return false;
    seen[slot] = true;
    // content is the one known key with no text target, so it is read as raw JSON.
    if (text != nullptr) {
      if (!c.read_optional_string(*text)) return false;
    } else if (!c.read_value(p.content)) {
      return false;
    }
  }
  return c.ok();
}

// The entry's timestamp is kept, and a null payload leaves payload empty because decode_envelope
// never calls the body reader for it.
bool decode(std::string_view line, CodexEntry& e) {
  return detail::decode_envelope(line, e.type, &e.timestamp, "payload", [&](JsonCursor& c) {
    return decode_payload(c, e.payload.emplace());
  });
}

void apply(CodexEntry& e, ParsedSession& s, detail::CallNames& names) {
  // Entries of other types, or with a null payload, are counted but not used.
  if (e.type != "response_item" || !e.payload) {
    ++s.other_lines;
    return;
  }
  ++s.entry_lines;
  CodexPayload& p = *e.payload;
  // A response item without a payload type counts as an entry line yet adds nothing.
  if (!p.type) return;
  if (*p.type == "message") {
    // A missing role also compares unequal, so only explicit assistant messages keep their text.
    if (p.role != "assistant") return;
    if (p.content.is_string()) {
      detail::keep_long_text(s, p.content.get_ref<const std::string&>());
    } else if (p.content.is_array()) {
      for (const auto& item : p.content) {
        detail::keep_long_text(s, detail::string_member(item, "text"));
      }
    }
  } else if (*p.type == "function_call") {
    // Missing call fields become empty strings, so the call is still recorded and named.
    ToolCall call{p.call_id.value_or(""), p.name.value_or(""), p.arguments.value_or("")};
    names.add(call);
    s.tool_calls.push_back(std::move(call));
  } else if (*p.type == "function_call_output") {
    std::string id = p.call_id.value_or("");
    std::string output = p.output.value_or("");
    // The name comes from the latest earlier call with this id and is empty when the output
    // precedes every such call; the timestamp moves out of the entry.
    ToolEvent event{names.find(id), std::string(codex_outcome(output)), std::move(e.timestamp)};
    // A repeated id overwrites the earlier stored output.
    s.tool_results[std::move(id)] = std::move(output);
    s.events.push_back(std::move(event));
  }
}

}  // namespace

Result<ParsedSession> CodexParser::parse(const SessionSource& source) const {
  TW_TRY(detail::check_file_source(source, "CodexParser"));
  ParsedSession s;
  detail::CallNames names;
  TW_ASSIGN_OR_RETURN(s.skipped_lines, read_lines(source.path, [&](std::string_view line) {
                        CodexEntry e;
                        if (!decode(line, e)) return false;
                        apply(e, s, names);
                        return true;
                      }));
  return s;
}

}  // namespace tarnwick::session

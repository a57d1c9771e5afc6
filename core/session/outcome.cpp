/*
 * Judges a tool's output text as "error" or "success" for each transcript format. Claude Code and
 * Kimi use a keyword search over a lower-cased copy. Codex first tries an exit code read from JSON
 * metadata, then fixed phrases, then keywords. The returned views point at two string constants
 * with static lifetime, so callers may keep them. result_text flattens a stored result value into
 * the text these judges read.
 */
#include "core/session/outcome.hpp"

#include <initializer_list>
#include <optional>
#include <string>

#include "core/session/json_cursor.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::session {
namespace {

constexpr std::string_view kError = "error";
constexpr std::string_view kSuccess = "success";

// A plain substring search, so any longer word holding a listed one also matches; the first hit
// ends the loop.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The exit code of {..., "metadata": {..., "exit_code": N}}, or nullopt when the text is not a
// JSON object of that shape (any other text, a repeated member, a code that is not a number).
std::optional<nlohmann::json> metadata_exit_code(std::string_view text) {
  JsonCursor c(text);
  if (!c.enter_object()) return std::nullopt;
  std::optional<nlohmann::json> code;
  bool seen_metadata = false;
  std::string_view key;
  while (c.next_member(key)) {
    if (key != "metadata") {
      if (!c.skip_value()) return std::nullopt;
      continue;
    }
    // A second "metadata" member, or one whose value is not an object, rejects the whole text
    // rather than picking one copy.
    if (seen_metadata || !c.next_is('{') || !c.enter_object()) return std::nullopt;
    seen_metadata = true;
    while (c.next_member(key)) {
      if (key != "exit_code") {
        if (!c.skip_value()) return std::nullopt;
        continue;
      }
      // A set code means "exit_code" was seen before, so a repeat rejects the text; emplace gives
      // read_value a fresh value to fill.
      if (code || !c.read_value(code.emplace())) return std::nullopt;
    }
  }
  if (!c.at_end() || !code || !code->is_number()) return std::nullopt;
  return code;
}

}  // namespace

std::string result_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& el : value) {
      // For ["a", 3, "b"] the result is "a b": the blank goes only between kept strings, so
      // skipped elements leave no stray blanks.
      if (!el.is_string()) continue;
      if (!first) out += ' ';
      out += el.get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  // Indent -1 gives compact output; the replace handler puts a replacement character for invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view claude_outcome(std::string_view output) {
  const std::string lower = unicode::to_lower(output);
  return contains_any(lower, {"error", "failed", "traceback", "exception", "panic", "denied"})
             ? kError
             : kSuccess;
}

std::string_view kimi_outcome(std::string_view output) {
  const std::string lower = unicode::to_lower(output);
  return contains_any(lower, {"error", "failed", "traceback", "exception", "denied",
                              "command not found"})
             ? kError
             : kSuccess;
}

std::string_view codex_outcome(std::string_view output) {
  if (auto code = metadata_exit_code(output)) {
    // The JSON comparison is numeric, so 0 and 0.0 both count as success.
    return *code == 0 ? kSuccess : kError;
  }
  if (output.find("Process exited with code 0") != std::string_view::npos) return kSuccess;
  if (output.find("exited with non-zero") != std::string_view::npos) return kError;
  // "exited with code 3" is an error here, while any text that also holds "code 0" falls through
  // to the keyword search.
  if (output.find("exited with code") != std::string_view::npos &&
      output.find("code 0") == std::string_view::npos) {
    return kError;
  }
  const std::string lower = unicode::to_lower(output);
  return contains_any(lower, {"error", "traceback", "panic"}) ? kError : kSuccess;
}

}  // namespace tarnwick::session

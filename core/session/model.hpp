// The parsed session every session consumer reads, whatever agent tool wrote the transcript.
// Plain values that own all their texts; one consumer at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwick::session {

// What a parse reads: a transcript file (is_file) or a session folder.
struct SessionSource {
  std::filesystem::path path;
  bool is_file = true;
};

// One tool invocation of the agent.
struct ToolCall {
  std::string id;         // as written; empty when the transcript has none
  std::string name;       // as written; empty when absent
  std::string arguments;  // JSON text; empty when absent
};

// One recorded tool result.
struct ToolEvent {
  std::string tool_name;  // the paired call's name; empty when none was found
  std::string outcome;    // "error"/"success", or the Grok events file's own word
  std::optional<std::string> timestamp;  // the result line's time stamp, as written
};

// Assistant texts shorter than this many UTF-8 bytes carry no reasoning and are not kept.
inline constexpr size_t kMinAssistantTextBytes = 100;

struct ParsedSession {
  std::vector<ToolCall> tool_calls;  // file order
  std::deque<ToolEvent> events;      // file order, consumed from the front
  std::vector<std::string> assistant_messages;  // file order, each >= kMinAssistantTextBytes
  std::unordered_map<std::string, nlohmann::json> tool_results;  // by call id; a later one wins
  // Call ids whose result the agent tool itself marked as failed (Claude Code's "is_error");
  // a later result of the same id decides.
  std::unordered_set<std::string> flagged_failures;
  // Lines that were not blank and did not decode (junk, a cut-off last line, an over-long line).
  uint64_t skipped_lines = 0;
  // Lines that decoded as entries of a kind this format reads (used or not), and lines that
  // decoded but are of no such kind: a file with lines but no entry is likely another format.
  uint64_t entry_lines = 0;
  uint64_t other_lines = 0;
};

}  // namespace tarnwick::session

// Turning pasted conversation text into memory: the chat model extracts facts and cause-effect
// items, which are stored as facts and causal edges; without a model the text is kept raw. Safe
// from any thread; blocks for as long as the extraction and its retries take.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/distill/extract_items.hpp"

namespace tarnwick::memory {

class Memory;

// One turn per non-blank line: the part before the first ":" is the speaker, the rest the text
// (both trimmed); a line without ":" is a turn of "user".
std::vector<distill::Turn> split_turns(std::string_view messages);

// The first 10 characters of a date of at least 10 characters, else the empty text.
std::string session_day(std::optional<std::string_view> date);

// Never fails: failures are answered with a "❌" text.
std::string remember(Memory& memory, std::string_view messages,
                     std::optional<std::string_view> date = std::nullopt);

}  // namespace tarnwick::memory

// The LLM memory extractor: turns conversation turns into memory items with one chat request
// (retried with exponential backoff) and a tolerant reader of the reply. Holds no state and no
// lock; any number of extractions may run at once on any threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/extractor/raw_item.hpp"
#include "core/llm/client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::distill {

using extractor::CausalRelation;
using extractor::ItemKind;
using extractor::RawItem;

// (speaker, message), in conversation order.
using Turn = std::pair<std::string, std::string>;

// The memory-extractor system prompt, sent unchanged with every extraction.
extern const std::string_view kMemoryExtractorPrompt;

// Exponential backoff of the chat call: the wait doubles after each failure up to `max_wait`;
// no retry starts once the next attempt would begin more than `budget` after the first one.
struct RetrySettings {
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds max_wait{60000};
  std::chrono::milliseconds budget{10000};
};

// The settings extract_items uses by default: the standard ones, or the override of a test.
RetrySettings default_retry_settings();
// Tests only: replaces the default settings (nullopt restores the standard ones).
void set_retry_settings_for_testing(std::optional<RetrySettings> settings);

// "Session date: {}\n", the first 20 recent memories when there are any, then the turns.
std::string build_user_message(std::string_view session_date, const std::vector<Turn>& turns,
                               const std::vector<std::string>& recent_memories);

// Sends the conversation to the chat model and reads the reply. The only error is that of the
// last attempt once the retry budget is spent; an unreadable reply is an empty list.
[[nodiscard]] Result<std::vector<RawItem>> extract_items(
    const llm::LlmConfig& config, std::string_view session_date, const std::vector<Turn>& turns,
    const std::vector<std::string>& recent_memories = {},
    std::optional<RetrySettings> retry = std::nullopt);

// Reads every item a reply holds, in reply order, repeats (by lower-cased text) removed. Never
// fails; what cannot be read is dropped.
std::vector<RawItem> parse_items(std::string_view reply, std::string_view session_date);

// The label of a kind as facts and answers show it: "fact", "preference", ...
std::string_view item_kind_label(ItemKind kind);

}  // namespace tarnwick::distill

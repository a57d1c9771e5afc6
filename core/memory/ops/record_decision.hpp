// Recording a decision and its outcome as one causal edge, with the upkeep around it: polarity,
// graph patch, prediction resolution, edge vector and the contradiction pass. Safe from any
// thread; blocks on the chat and embedding requests it makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::memory {

class Memory;

// The confidence and stored label a confidence source stands for.
struct SourceConfidence {
  std::string label;
  double confidence = 0.6;
};
SourceConfidence confidence_for_source(std::optional<std::string_view> confidence_source);

// The polarity the edge is stored with: the chat model's judgement when one is configured and
// TARNWICK_NO_LLM_POLARITY is unset, else (and on any judge failure) the keyword rules.
std::string judge_outcome_polarity(std::string_view decision, std::string_view outcome);

// Never fails: a failed write answers "❌ Failed to record: {}"; later steps fail silently.
std::string record_decision(
    Memory& memory, std::string_view decision, std::string_view outcome, std::string_view relation,
    std::string_view task_tag, std::optional<std::string_view> confidence_source = std::nullopt,
    std::optional<std::string_view> context = std::nullopt,
    const std::optional<std::vector<int64_t>>& influenced_by = std::nullopt);

}  // namespace tarnwick::memory

// The reasoning extractor: asks the chat model which decisions an agent's own prose records,
// has the lesson judge rate each, and stores the ones worth keeping as causal edges. Runs on the
// calling thread, one request at a time; never fails as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/client.hpp"
#include "core/llm/judges.hpp"
#include "core/session/model.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::reasoning_extractor {

struct ReasoningStats {
  uint64_t messages_scanned = 0;         // the first max_messages assistant messages
  uint64_t messages_with_decisions = 0;  // replies that gave at least one decision
  uint64_t decisions_extracted = 0;      // before judging
  uint64_t edges_inserted = 0;           // edges the store accepted
  uint64_t llm_calls = 0;                // extraction requests attempted
  uint64_t llm_errors = 0;               // extraction requests that failed
};

struct ExtractedDecision {
  std::string decision;
  std::string reasoning;  // empty when the model gave none
};

// The system prompt of every extraction request.
extern const std::string_view kReasoningPrompt;

// Messages are sent cut to this many characters, with "..." after a cut.
inline constexpr size_t kMaxMessageChars = 2000;

// Judged below this, a decision is dropped.
inline constexpr double kMinJudgedConfidence = 0.3;

// Strips leading "```json" and "```" marks, trailing "```" marks, then white space.
std::string clean_reply(std::string_view content);

// The decisions of a cleaned reply: a JSON array of objects with a "decision" text and an
// optional "reasoning" text. Anything else (one bad element included) gives an error.
[[nodiscard]] Result<std::vector<ExtractedDecision>> parse_decisions(std::string_view text);

// The confidence to store for a judgement, or nothing when the decision is dropped (judged
// below kMinJudgedConfidence). A failed judge, or a value that is not a finite number, gives 0.5;
// other values are kept within [0, 1].
std::optional<double> edge_confidence(const Result<llm::CausalJudgment>& judged);

ReasoningStats extract_decisions(const store::CausalStore& store,
                                 const session::ParsedSession& session,
                                 const llm::LlmConfig& config, uint64_t max_messages);

}  // namespace tarnwick::reasoning_extractor

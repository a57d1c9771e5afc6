// Four fixed questions put to the chat model: outcome polarity, supersession of an old lesson,
// lesson-worthiness, and the narrative of a set of causal edges. Stateless; callable from any
// thread. Every error of llm::complete is passed up unchanged.
#pragma once

#include <string>
#include <string_view>

#include "core/llm/client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::llm {

struct PolarityJudgment {
  std::string polarity;  // "positive", "negative", "mixed" or "neutral"
};

struct SupersessionVerdict {
  bool supersedes = false;
  std::string reasoning;  // one sentence; empty when the model gave none
};

struct CausalJudgment {
  double confidence = 0.0;  // meant to lie in 0..1; not clamped
  std::string reasoning;
};

extern const std::string_view kPolaritySystemPrompt;
extern const std::string_view kSupersessionSystemPrompt;
extern const std::string_view kLessonSystemPrompt;
extern const std::string_view kNarrativeSystemPrompt;

// The user texts, with the inserted texts cut to the judges' character limits.
std::string polarity_user_text(std::string_view decision, std::string_view outcome);
std::string supersession_user_text(std::string_view old_decision, std::string_view old_outcome,
                                   std::string_view new_decision, std::string_view new_outcome);

// One of the four polarity words, or "LLM returned unknown polarity: {}" / a reading error.
[[nodiscard]] Result<std::string> judge_polarity(const LlmConfig& config, std::string_view decision,
                                                 std::string_view outcome);

[[nodiscard]] Result<SupersessionVerdict> judge_supersession(const LlmConfig& config,
                                                             std::string_view old_decision,
                                                             std::string_view old_outcome,
                                                             std::string_view new_decision,
                                                             std::string_view new_outcome);

[[nodiscard]] Result<CausalJudgment> judge_lesson(const LlmConfig& config,
                                                  std::string_view decision,
                                                  std::string_view outcome);

// The reply text itself; topic and edges are sent whole.
[[nodiscard]] Result<std::string> reconstruct_narrative(const LlmConfig& config,
                                                        std::string_view topic,
                                                        std::string_view edges_text,
                                                        float temperature);

}  // namespace tarnwick::llm

/*
 * Asks the chat model four fixed questions and reads the answers. The three judges build a user
 * text from the caller's records, cutting inserted texts to fixed character counts, and call
 * complete at temperature 0 with a small token limit. read_record then reads each reply as one
 * JSON object, and each judge checks the fields it needs. Any reading failure is wrapped by
 * reading_error with a judge-specific prefix and the raw reply. reconstruct_narrative sends topic
 * and edges whole and returns the model's text unparsed.
 */
#include "core/llm/judges.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/net/strict_json.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::llm {

// Each prompt's closing JSON template names the keys its judge reads ("polarity", "supersedes",
// "confidence", "reasoning"). Changing a key in one place but not the other makes every reply fail
// to read.
const std::string_view kPolaritySystemPrompt = R"PROMPT(You are judging the polarity of an OUTCOME as the direct result of a DECISION.

Judge the outcome as it happened to THIS decision — not whether the problem was eventually fixed later or by someone else.

Categories:
- "positive": the outcome is a success / things worked as intended
- "negative": the outcome is a failure / error / regression caused by this decision
- "mixed": the outcome contains BOTH a failure caused by this decision AND a fix or success in the same statement (e.g. "deadlock under load; fixed by switching to channels" — the deadlock is this decision's direct result, so it is NOT purely positive)
- "neutral": neither clearly good nor bad

Respond with ONLY a JSON object:
{"polarity": "positive|negative|mixed|neutral"})PROMPT";

// Ends with a two-key answer; judge_supersession requires "supersedes" and accepts a missing
// "reasoning".
const std::string_view kSupersessionSystemPrompt = R"PROMPT(You are an update-resolver for an agent's tarnwick.

An agent recorded an OLD lesson (decision -> outcome). Later it recorded a NEW decision with a different outcome. Determine whether the NEW evidence FALSIFIES / SUPERSEDES the OLD lesson — i.e. the old belief is now known to be wrong and should be retired — or whether they are separate lessons that should both stay.

Supersedes = TRUE when:
- the same underlying decision/approach was re-attempted and the new outcome contradicts the old one (e.g. "used X -> failed" then "used X -> worked")
- the new information explains why the old conclusion no longer holds
- the new decision is a correction/retraction of the old one

Supersedes = FALSE when:
- the decisions are genuinely different actions
- the outcomes are different but not contradictory (different facets)
- the new record is a refinement/extension, not a contradiction

Respond with ONLY a JSON object:
{"supersedes": <true|false>, "reasoning": "<one sentence>"})PROMPT";

const std::string_view kLessonSystemPrompt = R"PROMPT(You are judging whether a decision-outcome pair is worth remembering as a LESSON for future similar tasks.

A lesson worth remembering has these properties:
- The outcome was SURPRISING (success or failure) — not the obvious/direct result
- A different decision could have led to a different outcome
- Future agents facing a similar choice would benefit from knowing this

Trivial pairs like "wrote a file → file was written" or "ran a command → got output" are NOT worth remembering. Everyone knows writing creates a file.

Interesting pairs look like:
- "chose mutex → deadlock" (surprising failure, alternative existed)
- "switched to channels → fixed race" (non-obvious solution)
- "used Redis 7.2 → stampede" (specific version caused specific failure)

Respond with ONLY a JSON object:
{"confidence": <0.0-1.0>, "reasoning": "<one sentence>"}

confidence guide:
- 0.8-1.0: High-value lesson, surprising outcome, worth remembering
- 0.4-0.6: Moderate lesson, some non-obvious insight
- 0.0-0.2: Trivial/obvious, NOT worth remembering (the default for routine operations))PROMPT";

// This is the only prompt without a JSON answer format, so its reply reaches the caller as free
// text.
const std::string_view kNarrativeSystemPrompt = R"PROMPT(You are reconstructing a LESSON from an agent's tarnwick.

You are given a subgraph of causal edges (decision → outcome, with relation, confidence, and polarity) around a topic. Write one short, coherent narrative (3-6 sentences) that distils the lesson these edges teach.

Rules:
- Base every claim ONLY on the given edges — do not invent facts, decisions, or outcomes beyond them.
- When an edge is central to the lesson, mention its confidence (e.g. "high confidence").
- If edges conflict, say so instead of picking one silently.
- Write in the same language as the edges.)PROMPT";

namespace {

// Cuts the outcome in the polarity and lesson user texts; the decision beside it is sent whole.
constexpr size_t kOutcomeChars = 500;
// Applied separately to each of the four texts of a supersession question.
constexpr size_t kSupersessionChars = 300;

using nlohmann::json;

// Reads one answer record: a JSON object whose unknown members are ignored. Field checks are
// done by the caller through the helpers below.
Result<json> read_record(const std::string& reply) {
  // An error from parse_strict_json is returned as is; the judges add their own prefix.
  TW_ASSIGN_OR_RETURN(json v, net::parse_strict_json(reply));
  if (!v.is_object()) return net::invalid_type(v, "a JSON object");
  return v;
}

// `fallback` is used only when the field is absent. A present field of another type is an error
// even with a fallback, so "reasoning": 3 fails while a missing reasoning gives the fallback.
Result<std::string> string_field(const json& record, const char* name,
                                 std::optional<std::string> fallback) {
  auto it = record.find(name);
  if (it == record.end()) {
    if (fallback) return *fallback;
    return Error(ErrorCode::kParse, fmt::format("missing field `{}`", name));
  }
  if (!it->is_string()) return net::invalid_type(*it, "a string");
  return it->get<std::string>();
}

// The raw reply is appended after the message so a failed read shows what the model wrote, e.g.
// "Failed to parse LLM judgment: missing field `confidence`\nRaw: {...}".
Error reading_error(const char* template_prefix, const Error& e, const std::string& reply) {
  return Error(ErrorCode::kParse,
               fmt::format("{}{}\nRaw: {}", template_prefix, e.to_string(), reply));
}

}  // namespace

std::string polarity_user_text(std::string_view decision, std::string_view outcome) {
  // Only the outcome is cut, to kOutcomeChars characters; the decision goes in whole.
  return fmt::format("Decision: {}\nOutcome: {}\n\nJudge the outcome polarity.", decision,
                     unicode::take_chars(outcome, kOutcomeChars));
}

std::string supersession_user_text(std::string_view old_decision, std::string_view old_outcome,
                                   std::string_view new_decision, std::string_view new_outcome) {
  return fmt::format(
      "OLD lesson:\n  decision: {}\n  outcome: {}\n\nNEW evidence:\n  decision: {}\n  outcome: "
      "{}\n\nDoes the new evidence supersede the old lesson?",
      unicode::take_chars(old_decision, kSupersessionChars),
      unicode::take_chars(old_outcome, kSupersessionChars),
      unicode::take_chars(new_decision, kSupersessionChars),
      unicode::take_chars(new_outcome, kSupersessionChars));
}

Result<std::string> judge_polarity(const LlmConfig& config, std::string_view decision,
                                   std::string_view outcome) {
  TW_ASSIGN_OR_RETURN(std::string reply,
                      complete(config, kPolaritySystemPrompt,
                               polarity_user_text(decision, outcome), 100, 0.0f));
  constexpr const char* kPrefix = "Failed to parse LLM polarity: ";
  auto record = read_record(reply);
  if (!record.ok()) return reading_error(kPrefix, record.error(), reply);
  auto polarity = string_field(*record, "polarity", std::nullopt);
  if (!polarity.ok()) return reading_error(kPrefix, polarity.error(), reply);
  const std::string& p = *polarity;
  // The match is exact and case-sensitive, so "Positive" or " positive" is refused. This error
  // carries no prefix and no raw reply.
  if (p != "positive" && p != "negative" && p != "mixed" && p != "neutral") {
    return Error(ErrorCode::kParse, fmt::format("LLM returned unknown polarity: {}", p));
  }
  // The checked string itself is returned, not a PolarityJudgment.
  return std::move(polarity).value();
}

Result<SupersessionVerdict> judge_supersession(const LlmConfig& config,
                                               std::string_view old_decision,
                                               std::string_view old_outcome,
                                               std::string_view new_decision,
                                               std::string_view new_outcome) {
  TW_ASSIGN_OR_RETURN(
      std::string reply,
      complete(config, kSupersessionSystemPrompt,
               supersession_user_text(old_decision, old_outcome, new_decision, new_outcome), 120,
               0.0f));
  constexpr const char* kPrefix = "Failed to parse supersession verdict: ";
  auto record = read_record(reply);
  if (!record.ok()) return reading_error(kPrefix, record.error(), reply);
  auto it = record->find("supersedes");
  if (it == record->end()) {
    return reading_error(kPrefix, Error(ErrorCode::kParse, "missing field `supersedes`"), reply);
  }
  // Only a JSON boolean is accepted; a string "true" or the number 1 is a reading error.
  if (!it->is_boolean()) return reading_error(kPrefix, net::invalid_type(*it, "a boolean"), reply);
  // A missing reasoning becomes an empty string.
  auto reasoning = string_field(*record, "reasoning", std::string());
  if (!reasoning.ok()) return reading_error(kPrefix, reasoning.error(), reply);
  return SupersessionVerdict{it->get<bool>(), std::move(reasoning).value()};
}

Result<CausalJudgment> judge_lesson(const LlmConfig& config, std::string_view decision,
                                    std::string_view outcome) {
  TW_ASSIGN_OR_RETURN(
      std::string reply,
      complete(config, kLessonSystemPrompt,
               fmt::format("Decision: {}\nOutcome: {}\n\nJudge the causal confidence.", decision,
                           unicode::take_chars(outcome, kOutcomeChars)),
               100, 0.0f));
  constexpr const char* kPrefix = "Failed to parse LLM judgment: ";
  auto record = read_record(reply);
  if (!record.ok()) return reading_error(kPrefix, record.error(), reply);
  auto it = record->find("confidence");
  if (it == record->end()) {
    return reading_error(kPrefix, Error(ErrorCode::kParse, "missing field `confidence`"), reply);
  }
  // Any JSON number passes, integers included (1 reads as 1.0), and a value outside 0..1 is
  // returned unchanged.
  if (!it->is_number()) return reading_error(kPrefix, net::invalid_type(*it, "f64"), reply);
  auto reasoning = string_field(*record, "reasoning", std::string());
  if (!reasoning.ok()) return reading_error(kPrefix, reasoning.error(), reply);
  // The confidence is returned only after the reasoning check, so a bad reasoning fails the whole
  // judgment even when the confidence is valid.
  return CausalJudgment{it->get<double>(), std::move(reasoning).value()};
}

Result<std::string> reconstruct_narrative(const LlmConfig& config, std::string_view topic,
                                          std::string_view edges_text, float temperature) {
  // Allows up to 400 tokens for the narrative and passes the caller's temperature through. The
  // text comes back after complete's fence stripping, with no JSON reading.
  return complete(config, kNarrativeSystemPrompt,
                  fmt::format("Topic: {}\n\nCausal edges:\n{}", topic, edges_text), 400,
                  temperature);
}

}  // namespace tarnwick::llm

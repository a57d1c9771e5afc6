/*
 * Asks the chat model, through one blocking completion at temperature 0 capped at 80 tokens, for
 * the likely outcome of a decision. It then turns the token similarity between that prediction and
 * the actual outcome into the result's surprise and its record verdict.
 */
#include "cli/commands/distill/prediction_gap.hpp"

#include <string>
#include <utility>

#include "core/llm/client.hpp"
#include "core/patterns/tokenizer.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

constexpr uint32_t kMaxTokens = 80;
constexpr float kTemperature = 0.0f;
constexpr float kRecordAbove = 0.5f;

}  // namespace

const std::string_view kWorldModelPrompt =
    "You are a world-model simulator. Given a decision or action, predict the single most likely "
    "concrete outcome in one short sentence. Output ONLY the predicted outcome — no preamble, no "
    "hedging.";

std::string world_model_user_message(std::string_view decision) {
  std::string out = "Decision/action: \"";
  out.append(decision);
  out.append("\"\nPredict the most likely outcome:");
  return out;
}

misc::NoveltyResult prediction_gap(misc::NoveltyResult result, std::string_view decision,
                                   std::string_view actual) {
  const auto config = llm::config_from_env();
  if (!config) return result;
  auto prediction = llm::complete_blocking(*config, kWorldModelPrompt,
                                           world_model_user_message(decision), kMaxTokens,
                                           kTemperature);
  if (!prediction.ok()) return result;
  // Surprise is 1 minus similarity: a similarity of 0.3 gives 0.7, which is above 0.5 and so is
  // recorded; a similarity of exactly 0.5 gives 0.5, which is not above the limit and is not
  // recorded.
  result.surprise = 1.0f - tokenizer::token_similarity(*prediction, actual);
  result.should_record = result.surprise > kRecordAbove;
  // An empty prediction still sets surprise and verdict, but leaves predicted as it was given.
  if (!prediction->empty()) result.predicted = {std::move(*prediction)};
  return result;
}

}  // namespace tarnwick::cli::commands::distill

// The world-model view of the novelty gate: the chat model predicts the outcome of a decision
// and the surprise is how little the actual outcome shares with that prediction. Stateless; runs
// on the calling thread.
#pragma once

#include <string_view>

#include "cli/commands/misc/novelty_result.hpp"

namespace tarnwick::cli::commands::distill {

extern const std::string_view kWorldModelPrompt;

// "Decision/action: \"{decision}\"\nPredict the most likely outcome:", the decision unescaped.
std::string world_model_user_message(std::string_view decision);

// Revises surprise, verdict and (for a non-empty prediction) the predicted list from one chat
// completion. Never fails: without chat settings, or when the completion fails, the result comes
// back as it was given.
misc::NoveltyResult prediction_gap(misc::NoveltyResult result, std::string_view decision,
                                   std::string_view actual);

}  // namespace tarnwick::cli::commands::distill

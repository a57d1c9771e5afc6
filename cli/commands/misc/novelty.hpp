// The `novelty` command: a gate that says whether a decision and the outcome that followed are
// surprising enough to record, from the association graph and, by mode, the chat model. Writes
// nothing. Runs on the calling thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/commands/command.hpp"
#include "cli/commands/misc/novelty_result.hpp"

namespace tarnwick::cli::commands::misc {

enum class NoveltyMode { kEntropy, kPredictionGap, kHybrid };

// "entropy", "prediction_gap", "hybrid".
std::string_view novelty_mode_label(NoveltyMode mode);
// Trimmed and lower-cased: "gap", "prediction_gap", "prediction-gap" and "hybrid" name their
// modes; any other text is entropy.
NoveltyMode parse_novelty_mode(std::string_view text);

// A surprise in the band 0.4..0.7 (both ends in), where the chat model is asked in hybrid mode.
// The ends allow for the rounding of 32-bit ratios: 1 - 3/5 counts as 0.4.
bool is_borderline(float surprise);

struct NoveltyOptions {
  std::string decision;
  std::string actual;
  NoveltyMode mode = NoveltyMode::kEntropy;
  std::optional<std::string> db;  // absent: the default database path
};

[[nodiscard]] Result<NoveltyOptions> parse_novelty_args(const Args& args);

// The graph's view: outcomes activated from the decision's seeds, and the surprise of `actual`.
NoveltyResult entropy_estimate(std::vector<std::string> predicted,
                               std::vector<std::string> warnings, std::string_view actual);

CommandResult novelty(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

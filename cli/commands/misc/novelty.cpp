/*
 * Decides whether the outcome that followed a decision is surprising enough to record, and prints
 * the verdict. The arguments give the decision, the actual outcome and a mode. The graph is loaded
 * and seeded from the decision text, and activation spreads forward from those seeds. Nodes with
 * positive activation become predicted outcomes, and nodes with negative activation become
 * warnings. The entropy estimate compares the predictions with the actual text. Prediction-gap
 * mode always passes that result to distill::prediction_gap, and hybrid mode does so only for a
 * borderline surprise.
 */
#include "cli/commands/misc/novelty.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/commands/distill/prediction_gap.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/hippocampus/load.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/spread.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid] [--db "
    "<PATH>]";

// These caps apply in the order that spread_activation returns the nodes, so the first five
// positive nodes and the first three negative ones are kept.
constexpr size_t kMaxPredicted = 5;
constexpr size_t kMaxWarnings = 3;
// Only a surprise strictly above this value sets should_record, so 0.5 exactly is skipped.
constexpr float kRecordAbove = 0.5f;
constexpr float kBandLow = 0.4f;
constexpr float kBandHigh = 0.7f;
// Well below the 0.01 steps of the printed surprise, above the rounding of a 32-bit ratio.
constexpr float kBandSlack = 1e-6f;

// The separator goes only between items, so one item comes back unchanged and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string_view novelty_mode_label(NoveltyMode mode) {
  switch (mode) {
    case NoveltyMode::kPredictionGap:
      return "prediction_gap";
    case NoveltyMode::kHybrid:
      return "hybrid";
    case NoveltyMode::kEntropy:
      // kEntropy breaks out of the switch, so it shares the final return with any value outside
      // the enum.
      break;
  }
  return "entropy";
}

NoveltyMode parse_novelty_mode(std::string_view text) {
  const std::string mode = unicode::to_lower(unicode::trim(text));
  if (mode == "gap" || mode == "prediction_gap" || mode == "prediction-gap") {
    return NoveltyMode::kPredictionGap;
  }
  if (mode == "hybrid") return NoveltyMode::kHybrid;
  return NoveltyMode::kEntropy;
}

bool is_borderline(float surprise) {
  // Example: a 32-bit 1 - 3/5 that lands just under 0.4 still falls inside the band, while 0.71
  // does not.
  return surprise >= kBandLow - kBandSlack && surprise <= kBandHigh + kBandSlack;
}

// Flags may come before, between or after the two positional words. A --db without a value is
// dropped silently, but a --mode without one is an error. Any other word that looks like a flag is
// rejected, and every remaining word counts as positional.
Result<NoveltyOptions> parse_novelty_args(const Args& args) {
  NoveltyOptions opts;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 < args.size()) opts.db = args[++i];
    } else if (a == "--mode") {
      if (i + 1 >= args.size()) return Error(ErrorCode::kInvalidArgument, "--mode needs a value");
      opts.mode = parse_novelty_mode(args[++i]);
    } else if (options::looks_like_flag(a)) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}", a));
    } else {
      positional.push_back(a);
    }
  }
  // A multi-word decision or outcome that is not quoted gives too many positional words, and the
  // error returned is the usage text.
  if (positional.size() != 2) return Error(ErrorCode::kInvalidArgument, std::string(kUsage));
  opts.decision = std::move(positional[0]);
  opts.actual = std::move(positional[1]);
  return opts;
}

// Surprise is one minus the token similarity between the predictions, joined by spaces, and the
// actual text. Example: a similarity of 0.3 gives a surprise of 0.7, which is recorded and is also
// borderline. With no predictions, actual is compared against an empty string.
NoveltyResult entropy_estimate(std::vector<std::string> predicted,
                               std::vector<std::string> warnings, std::string_view actual) {
  NoveltyResult r;
  r.surprise = 1.0f - tokenizer::token_similarity(join(predicted, " "), actual);
  r.should_record = r.surprise > kRecordAbove;
  r.predicted = std::move(predicted);
  r.warnings = std::move(warnings);
  return r;
}

CommandResult novelty(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(NoveltyOptions opts, parse_novelty_args(args));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(opts.db ? *opts.db : db_path()));
  TW_ASSIGN_OR_RETURN(hippocampus::Graph graph, hippocampus::load_graph(db));

  std::vector<std::string> predicted;
  std::vector<std::string> warnings;
  const std::vector<uint32_t> seeds = hippocampus::find_seed_nodes(graph, opts.decision, {});
  // Without seeds nothing is activated, so both lists stay empty.
  if (!seeds.empty()) {
    // Learning is off here, so spreading only reads the loaded graph.
    const auto activated = hippocampus::spread_activation(
        graph, seeds, hippocampus::Direction::kForward, /*learn=*/false);
    for (const auto& node : activated) {
      // A node with zero activation goes into neither list. The loop still visits every node after
      // a list is full, so warnings can come from anywhere in the order.
      if (node.activation > 0 && predicted.size() < kMaxPredicted) predicted.push_back(node.text);
      if (node.activation < 0 && warnings.size() < kMaxWarnings) warnings.push_back(node.text);
    }
  }
  NoveltyResult result = entropy_estimate(std::move(predicted), std::move(warnings), opts.actual);
  // Hybrid mode asks the chat model only when the graph's estimate is unclear. A clear low or high
  // entropy surprise stands as it is.
  if (opts.mode == NoveltyMode::kPredictionGap ||
      (opts.mode == NoveltyMode::kHybrid && is_borderline(result.surprise))) {
    result = distill::prediction_gap(std::move(result), opts.decision, opts.actual);
  }

  out << fmt::format("=== Novelty gate ({}) ===\n", novelty_mode_label(opts.mode));
  out << fmt::format("decision: \"{}\"\n", opts.decision);
  out << fmt::format("actual:   \"{}\"\n", opts.actual);
  // The borderline marker is worked out again from the final surprise, which prediction_gap may
  // have changed.
  out << fmt::format("surprise: {} {} — {}\n", numfmt::fixed(result.surprise, 2),
                     is_borderline(result.surprise) ? "(borderline)" : "",
                     result.should_record ? "RECORD" : "skip");
  if (!result.predicted.empty()) {
    out << fmt::format("predicted: {}\n", terminal_text::visible(join(result.predicted, " | ")));
  }
  if (!result.warnings.empty()) {
    out << fmt::format("warnings:  {}\n", terminal_text::visible(join(result.warnings, " | ")));
  }
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc

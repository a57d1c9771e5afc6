/*
 * Prints the account of one consolidation cycle section by section from the ConsolidationReport
 * fields, handing the bias section to print_bias. It ends by opening the consolidated copy, or the
 * database itself when there is no copy, computing a fresh drift report and appending that
 * report's text from its trend section on. Texts taken from the store go through
 * terminal_text::visible before they are printed.
 */
#include "cli/commands/drift/sleep_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "cli/commands/drift/render.hpp"
#include "cli/lib.hpp"
#include "core/drift/report.hpp"
#include "core/extractor/take_chars.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::drift {
namespace {

// Caps the reactivation list: with 25 reactivated edges only the first 10 are printed, and with 3
// all three are.
constexpr size_t kShownEntries = 10;

// No separator precedes the first part, and an empty vector yields an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void print_bias(const consolidate::stages::ConsolidationReport& r, std::ostream& out) {
  out << "\n⑤.1 Bias audit (statistical self-consistency):\n";
  // With no finding the section is a single check line and returns early, so the flagged-count
  // line below is not printed.
  if (r.polarity_skews.empty() && r.low_variance.empty() && !r.confidence_drift) {
    out << "  ✅ no suspicious patterns detected\n";
    return;
  }
  for (const auto& s : r.polarity_skews) {
    // The dominant count is recovered from the ratio and rounded to absorb floating error. For
    // example, 7 polarized edges at ratio 5/7 give 5, not 4.
    const double dominant = std::round(static_cast<double>(s.polarized) * s.dominant_ratio);
    out << fmt::format("  ⚠️ polarity skew [{}]: {}/{} outcomes {} ({}%) — tag may be one-sided\n",
                       terminal_text::visible(s.task_tag), numfmt::fixed(dominant, 0), s.polarized,
                       s.dominant_positive ? "positive" : "negative",
                       numfmt::fixed(s.dominant_ratio * 100.0, 0));
  }
  for (const auto& lv : r.low_variance) {
    // The ellipsis follows the first 40 characters even when the text is shorter than that. Any
    // polarity other than kPositive prints as failure.
    out << fmt::format(
        "  ⚠️ zero-variance repeat: \"{}…\" ×{} (always {}) — self-reinforcement suspect\n",
        terminal_text::visible(extractor::take_chars(lv.decision_text, 40)), lv.repetitions,
        lv.polarity == store::Polarity::kPositive ? "success" : "failure");
  }
  if (r.confidence_drift) {
    const auto& d = *r.confidence_drift;
    out << fmt::format(
        "  ⚠️ confidence drift: recent {} edges mean {} vs historical {} (Δ {})\n", d.window,
        numfmt::fixed(d.recent_average, 2), numfmt::fixed(d.older_average, 2),
        numfmt::signed_fixed(d.delta, 2));
  }
  out << fmt::format("  → {} edge(s) flagged for human review (bias_flag; see `status`)\n",
                     r.bias_flagged);
}

void print_drift_tail(const std::string& path, std::ostream& out) {
  // When the store cannot be opened, the tail is skipped silently and the report ends after the
  // sections above.
  auto store = cli::open_store(path);
  if (!store.ok()) return;
  // The report here uses a default DriftConfig, so thresholds given to the drift command do not
  // apply.
  const std::string text = render_text(tarnwick::drift::compute_report(*store, {}));
  std::string_view tail = text;
  // The tail starts at the trend heading, which drops the drift header and its bias section. The
  // trim removes the heading's leading newline and the text's final one. If the heading is absent,
  // the full text is printed untrimmed.
  const size_t at = tail.find("\n② Trend drift");
  if (at != std::string_view::npos) tail = unicode::trim(tail.substr(at));
  out << "\n⑥ Drift tail (§3.3, read-only; full report: `tarnwick drift`):\n" << tail << '\n';
}

}  // namespace

void print_sleep_report(const consolidate::stages::ConsolidationReport& r,
                        const std::string& db_path, const std::optional<std::string>& copy_path,
                        std::ostream& out) {
  out << fmt::format("=== Sleep Consolidation Report{} ===\n", r.dry_run ? " (DRY RUN)" : "");
  out << fmt::format("DB: {} (recent diversity {})\n", db_path, numfmt::fixed(r.diversity, 2));
  if (copy_path) out << fmt::format("Consolidated store (original untouched): {}\n", *copy_path);
  out << '\n';
  const size_t shown = std::min(kShownEntries, r.reactivated.size());
  out << fmt::format("① Reactivation (replay priority, top {}):\n", shown);
  for (size_t k = 0; k < shown; ++k) {
    const auto& e = r.reactivated[k];
    out << fmt::format("  {}. [edge {}] score {} — {}\n", k + 1, e.edge_id,
                       numfmt::fixed(e.salience, 2),
                       terminal_text::visible(extractor::take_chars(e.decision_text, 60)));
    out << fmt::format("     ({})\n", terminal_text::visible(join(e.reasons, ", ")));
  }
  // With no reactivated edges the heading above reads `top 0`, and this placeholder follows it.
  if (r.reactivated.empty()) out << "  (no valid edges)\n";
  out << fmt::format("  → {} edge(s) replay-protected & marked (half decay, lenient GC)\n",
                     r.replay_protected);
  out << fmt::format("\n①.7 C7 supersession (LLM judge): {} lesson(s) retired\n",
                     r.supersessions_retired);
  out << "\n② Generalization:\n";
  out << fmt::format("  redundant edges merged: {}\n", r.merged);
  out << fmt::format("  patterns mined: similar_to={} repeated={} contradicts={} refines={}\n",
                     r.mining.similar_to, r.mining.repeated, r.mining.contradicts,
                     r.mining.refines);
  out << fmt::format("  pruned: trivial/self={} too-short={} capped={}\n", r.mining.skipped_self,
                     r.mining.skipped_short, r.mining.capped);
  out << "\n③ Downscaling:\n";
  out << fmt::format("  decayed:        {}\n", r.decayed);
  out << fmt::format("  access-boosted: {}\n", r.access_boosted);
  out << fmt::format("  GC invalidated: {}\n", r.gc_invalidated);
  // This line appears only when some GC was held back.
  if (r.gc_deferred != 0) {
    out << fmt::format("  GC deferred (bounded-forgetting budget, retry next cycle): {}\n",
                       r.gc_deferred);
  }
  out << fmt::format("  facts decayed:  {} (GC'd: {})\n", r.facts_decayed, r.facts_gc);
  out << "\n④ REM integration:\n";
  out << fmt::format("  cross-domain transfers: {}\n", r.transfers);
  out << fmt::format("⑤ Q-value reinforcement (Bellman): {} chunk(s) updated\n", r.q_updates);
  print_bias(r, out);
  if (r.dry_run) out << "\n(dry run — no changes were written)\n";
  // The tail describes the consolidated copy when one was made, and otherwise the database at
  // db_path.
  print_drift_tail(copy_path.value_or(db_path), out);
  out.flush();
}

}  // namespace tarnwick::cli::commands::drift

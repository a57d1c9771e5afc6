/*
 * Builds the prediction ledger report: totals, overall accuracy, one line per method and per
 * task_tag, then the newest open predictions. If the stats read fails, the whole answer is a bare
 * failure text. If the open-prediction read fails, only the pending lines are dropped. Exceptions
 * are turned into the same failure text, without their message.
 */
#include <fmt/format.h>

#include <exception>

#include "core/memory/causal.hpp"
#include "core/store/edges.hpp"
#include "core/store/predictions.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {

namespace {

constexpr int64_t kOpenShown = 5;
constexpr size_t kOptionChars = 40;

// Ambiguous predictions are left out of the denominator: 10 resolved, 2 ambiguous and 6 correct
// print "6/8 correct (2 ambiguous)".
std::string group_line(std::string_view label, const store::PredictionCounts& c) {
  return fmt::format("   {}: {}/{} correct ({} ambiguous)\n", label, c.correct,
                     c.resolved - c.ambiguous, c.ambiguous);
}

// The newest open predictions; an error drops them from the report.
Result<std::vector<store::OpenPrediction>> newest_open(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT id, created_at, option_a, option_b, "
                                    "COALESCE(task_tag, ''), method FROM pending_predictions "
                                    "WHERE resolved_at IS NULL "
                                    "ORDER BY created_at DESC, id DESC LIMIT ?1"));
  // The limit is kOpenShown, so at most five pending predictions are listed; the newest come first
  // and id breaks ties.
  stmt->bind(1, kOpenShown);
  return store::collect_open_predictions(*stmt);
}

std::string report(const store::CausalStore& store) {
  auto stats = store::prediction_stats(store);
  if (!stats.ok()) return "❌ Prediction report failed";
  const auto& s = *stats;
  // Both counts zero means nothing was ever logged, so the answer explains how the ledger fills
  // instead.
  if (s.resolved == 0 && s.open == 0) {
    return "📐 Prediction ledger is empty — counterfactual_query logs a prediction every time it "
           "issues a verdict; predictions resolve automatically when either option is later "
           "recorded.";
  }
  std::string out =
      fmt::format("📐 Prediction ledger: {} resolved / {} pending\n", s.resolved, s.open);
  if (s.resolved > 0) {
    const int64_t judged = s.resolved - s.ambiguous;
    // With every resolved prediction ambiguous, judged is 0, so the percentage stays 0 and a note
    // says nothing was judged.
    const double pct =
        judged > 0 ? static_cast<double>(s.correct) / static_cast<double>(judged) : 0.0;
    out += fmt::format("   accuracy {}/{} ({}%{}), {} ambiguous excluded\n", s.correct, judged,
                       numfmt::percent(pct), judged > 0 ? "" : ", no judged predictions yet",
                       s.ambiguous);
  }
  for (const auto& [method, c] : s.by_method) {
    out += group_line(fmt::format("method={}", method), c);
  }
  for (const auto& [tag, c] : s.by_task_tag) {
    out += group_line(fmt::format("task_tag={}", tag), c);
  }
  auto open = newest_open(store);
  // A failed pending read keeps the counts already written.
  if (!open.ok()) return out;
  for (const auto& p : *open) {
    out += fmt::format("   pending #{} \"{}\" vs \"{}\" ({}, {})\n", p.id,
                       unicode::ellipsize(p.option_a, kOptionChars),
                       unicode::ellipsize(p.option_b, kOptionChars),
                       p.task_tag.empty() ? "(none)" : p.task_tag, p.method);
  }
  return out;
}

}  // namespace

std::string prediction_report(Memory& memory) {
  try {
    return report(memory.store);
  } catch (const std::exception&) {
    return "❌ Prediction report failed";
  }
}

}  // namespace tarnwick::memory

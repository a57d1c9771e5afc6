/*
 * Computes the prediction ledger's counts on one pooled connection with two queries. The first
 * counts the open rows, those with no resolved_at. The second groups the resolved rows by method
 * and tag. Each group row is read into a list, and the list is then summed into the totals, the
 * per-method map and the per-tag map.
 */
#include "core/store/predictions.hpp"

#include <vector>

namespace tarnwick::store {

namespace {

// One (method, tag) group of the resolved rows, with that group's three sums.
struct GroupRow {
  std::string method;
  std::string tag;
  PredictionCounts counts;
};

void add(PredictionCounts& into, const PredictionCounts& c) {
  into.resolved += c.resolved;
  into.correct += c.correct;
  into.ambiguous += c.ambiguous;
}

}  // namespace

Result<PredictionStats> prediction_stats(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  PredictionStats stats;
  {
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn->prepare("SELECT COUNT(*) FROM pending_predictions WHERE resolved_at IS NULL"));
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    // COUNT(*) always yields exactly one row, so a missing row is reported as a database error and
    // not as zero.
    if (!row) return db_error("Query returned no rows");
    TW_ASSIGN_OR_RETURN(stats.open, stmt->get_int64(0));
  }
  // Only correct = 1 counts as right, and only a NULL correct counts as ambiguous; any other
  // value, such as 0, counts as resolved only. A NULL tag is folded to '' in both the select and
  // the group, so NULL and '' rows of one method form a single group.
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT method, COALESCE(task_tag, ''), COUNT(*), "
                    "SUM(CASE WHEN correct = 1 THEN 1 ELSE 0 END), "
                    "SUM(CASE WHEN correct IS NULL AND resolved_at IS NOT NULL THEN 1 ELSE 0 END) "
                    "FROM pending_predictions WHERE resolved_at IS NOT NULL "
                    "GROUP BY method, COALESCE(task_tag, '')"));
  std::vector<GroupRow> rows;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    GroupRow g;
    TW_ASSIGN_OR_RETURN(g.method, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(g.tag, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(g.counts.resolved, stmt->get_int64(2));
    TW_ASSIGN_OR_RETURN(g.counts.correct, stmt->get_int64(3));
    TW_ASSIGN_OR_RETURN(g.counts.ambiguous, stmt->get_int64(4));
    rows.push_back(std::move(g));
  }
  for (const GroupRow& g : rows) {
    stats.resolved += g.counts.resolved;
    stats.correct += g.counts.correct;
    stats.ambiguous += g.counts.ambiguous;
    // operator[] creates zeroed counts the first time a method is seen, so add only accumulates.
    add(stats.by_method[g.method], g.counts);
    // An empty tag is filed under "(none)", so a real tag spelled "(none)" shares that bucket.
    add(stats.by_task_tag[g.tag.empty() ? std::string("(none)") : g.tag], g.counts);
  }
  return stats;
}

}  // namespace tarnwick::store

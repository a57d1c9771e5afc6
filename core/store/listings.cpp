/*
 * Reads causal edges with the texts of the chunks at both ends. recent_edges and
 * influenced_decisions each check out one connection, prepare their query and gather its rows,
 * wrapping step and read failures with query_failed. The two row readers step a statement the
 * caller prepared, return an absent row at its end, and pass read errors back unwrapped. Decision
 * and outcome texts of recent edges are cut to one short line.
 */
#include "core/store/listings.hpp"

#include "core/extractor/take_chars.hpp"
#include "core/store/errors.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::store {

namespace {

constexpr size_t kLineChars = 80;

// Counts characters, not bytes: a 100-character text comes back as its first 80 characters plus
// "...", 83 in all, and one of exactly 80 is kept whole.
std::string cut_line(std::string text) {
  if (unicode::char_count(text) <= kLineChars) return text;
  return extractor::take_chars(text, kLineChars) + "...";
}

}  // namespace

Result<std::optional<RecentEdge>> next_recent_edge_row(Statement& stmt) {
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<RecentEdge>();
  RecentEdge e;
  // Columns are read by position, so they must follow the select list's order: 0 is the decision
  // chunk's id, and 2 and 3 are the two texts.
  TW_ASSIGN_OR_RETURN(e.decision_id, stmt.get_text(0));
  TW_ASSIGN_OR_RETURN(e.task_tag, stmt.get_opt_text(1));
  TW_ASSIGN_OR_RETURN(std::string decision, stmt.get_text(2));
  TW_ASSIGN_OR_RETURN(std::string outcome, stmt.get_text(3));
  TW_ASSIGN_OR_RETURN(e.relation, stmt.get_text(4));
  e.decision = cut_line(std::move(decision));
  e.outcome = cut_line(std::move(outcome));
  return std::optional<RecentEdge>(std::move(e));
}

Result<std::vector<RecentEdge>> recent_edges(const CausalStore& store, int64_t limit) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT cf.id, ce.task_tag, cf.text, ct.text, ce.relation "
                                    "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
                                    "JOIN chunks ct ON ct.id = ce.to_id "
                                    "ORDER BY ce.event_time DESC LIMIT ?1"));
  // SQLite treats a negative LIMIT as no limit, which is how a negative limit lists every edge.
  stmt->bind(1, limit);
  std::vector<RecentEdge> out;
  for (;;) {
    auto next = next_recent_edge_row(*stmt);
    if (!next.ok()) return query_failed(next.error());
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

Result<std::vector<EdgeTextRow>> influenced_decisions(const CausalStore& store, int64_t edge_id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  // One malformed list must not break the lookup for every edge, so json_each never sees it.
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT ce.id, cf.text, ct.text FROM causal_edges ce "
                    "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                    "JOIN json_each(CASE WHEN json_valid(ce.influenced_by) "
                    "THEN ce.influenced_by END) je ON je.value = ?1 "
                    "WHERE ce.valid_to IS NULL ORDER BY ce.id"));
  stmt->bind(1, edge_id);
  // An edge whose list names edge_id twice joins twice, so it appears twice.
  auto rows = collect_edge_text_rows(*stmt);
  if (!rows.ok()) return query_failed(rows.error());
  return rows;
}

Result<std::optional<ForkRow>> collect_fork_rows(Statement& stmt) {
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<ForkRow>();
  ForkRow f;
  // Twelve columns in order: the fork and its two edges, the context, then the decision, outcome,
  // relation and polarity of each branch.
  TW_ASSIGN_OR_RETURN(f.fork_id, stmt.get_int64(0));
  TW_ASSIGN_OR_RETURN(f.edge_a, stmt.get_int64(1));
  TW_ASSIGN_OR_RETURN(f.edge_b, stmt.get_int64(2));
  TW_ASSIGN_OR_RETURN(f.context_fingerprint, stmt.get_text(3));
  TW_ASSIGN_OR_RETURN(f.decision_a, stmt.get_text(4));
  TW_ASSIGN_OR_RETURN(f.outcome_a, stmt.get_text(5));
  TW_ASSIGN_OR_RETURN(f.relation_a, stmt.get_text(6));
  TW_ASSIGN_OR_RETURN(f.polarity_a, stmt.get_opt_text(7));
  TW_ASSIGN_OR_RETURN(f.decision_b, stmt.get_text(8));
  TW_ASSIGN_OR_RETURN(f.outcome_b, stmt.get_text(9));
  TW_ASSIGN_OR_RETURN(f.relation_b, stmt.get_text(10));
  TW_ASSIGN_OR_RETURN(f.polarity_b, stmt.get_opt_text(11));
  return std::optional<ForkRow>(std::move(f));
}

}  // namespace tarnwick::store

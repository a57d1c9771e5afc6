/*
 * Retires edges and reads the rows the maintenance stages work on. invalidate_edge hands its
 * update to the vector cache's retire_edge as a callback run on a connection that retire_edge
 * supplies. supersession_candidates pairs live edges that share a decision chunk. The decay row
 * reader and score ordering serve a caller that steps its own statement.
 */
#include "core/store/maintenance.hpp"

#include "core/store/errors.hpp"
#include "core/store/vector_cache.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {

Result<bool> invalidate_edge(const CausalStore& store, int64_t id) {
  // The time is taken once, before the callback, so valid_to records the moment of the call.
  const int64_t now = clock::now_unix();
  return VectorCache::of(store)->retire_edge(store, id, [&](Connection& conn) -> Result<bool> {
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn.prepare("UPDATE causal_edges SET valid_to = ?1 WHERE id = ?2 AND valid_to IS NULL"));
    stmt->bind(1, now).bind(2, id);
    TW_TRY(stmt->run());
    // The valid_to IS NULL guard means a second retirement of the same id changes no row and
    // returns false.
    return conn.changes() > 0;
  });
}

Result<std::vector<SupersessionPair>> supersession_candidates(const CausalStore& store,
                                                              int64_t limit) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  // old_e.id < new_e.id yields each pair once: live edges 3, 5 and 7 of one decision with three
  // distinct outcomes give (3,5), (3,7) and (5,7).
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT old_e.id, new_e.id, old_d.text, old_o.text, old_d.text, new_o.text "
                    "FROM causal_edges old_e "
                    "JOIN chunks old_d ON old_d.id = old_e.from_id "
                    "JOIN chunks old_o ON old_o.id = old_e.to_id "
                    "JOIN causal_edges new_e ON new_e.from_id = old_e.from_id "
                    "JOIN chunks new_o ON new_o.id = new_e.to_id "
                    "WHERE old_e.valid_to IS NULL AND new_e.valid_to IS NULL "
                    "AND old_e.id != new_e.id AND old_e.id < new_e.id "
                    "AND old_o.text != new_o.text "
                    "ORDER BY new_e.event_time DESC LIMIT ?1"));
  stmt->bind(1, limit);
  std::vector<SupersessionPair> out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return query_failed(row.error());
    if (!*row) return out;
    SupersessionPair p;
    // Column errors are gathered into one status so that query_failed wraps them just as it wraps
    // a failed step.
    auto read = [&]() -> Status {
      TW_ASSIGN_OR_RETURN(p.old_id, stmt->get_int64(0));
      TW_ASSIGN_OR_RETURN(p.new_id, stmt->get_int64(1));
      TW_ASSIGN_OR_RETURN(p.old_decision, stmt->get_text(2));
      TW_ASSIGN_OR_RETURN(p.old_outcome, stmt->get_text(3));
      // The new decision is read from old_d, which is the same chunk because both edges share
      // from_id.
      TW_ASSIGN_OR_RETURN(p.new_decision, stmt->get_text(4));
      TW_ASSIGN_OR_RETURN(p.new_outcome, stmt->get_text(5));
      return ok_status();
    }();
    if (!read.ok()) return query_failed(read.error());
    out.push_back(std::move(p));
  }
}

Result<std::optional<FactDecayRow>> next_fact_decay_row(Statement& stmt) {
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<FactDecayRow>();
  FactDecayRow r;
  TW_ASSIGN_OR_RETURN(r.id, stmt.get_int64(0));
  TW_ASSIGN_OR_RETURN(r.confidence, stmt.get_double(1));
  TW_ASSIGN_OR_RETURN(r.updated_at, stmt.get_int64(2));
  return std::optional<FactDecayRow>(r);
}

bool scored_id_less(const ScoredId& a, const ScoredId& b) {
  // Equal scores of 0.5 with ids 9 and 4 put id 4 first.
  if (a.score < b.score) return true;
  if (b.score < a.score) return false;
  return a.id < b.id;
}

}  // namespace tarnwick::store

/*
 * Reads, in one read snapshot of one pooled connection, what changed in the store since a caller's
 * watermarks: live causal edges and facts with ids above two id watermarks, and edges and facts
 * whose valid_to is at or after a time bound. A summary statement runs first, setting the new
 * watermarks and two retired flags, and each of the four row reads runs only when that summary
 * shows it can return rows. Retired edges also carry the highest live edge id still left between
 * their two chunks.
 */
#include "core/store/bypass.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/edges.hpp"
#include "core/store/facts.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {
namespace {

// The inner joins to chunks keep only edges whose two end chunks both have rows; ordering by id
// hands the caller its edges in id order.
const std::string kEdgesSql = std::string("SELECT ") + std::string(EDGE_COLUMNS) +
                              " FROM causal_edges ce\n"
                              "                 JOIN chunks cf ON cf.id = ce.from_id\n"
                              "                 JOIN chunks ct ON ct.id = ce.to_id\n"
                              "                 WHERE ce.id > ?1 AND ce.valid_to IS NULL\n"
                              "                 ORDER BY ce.id";
// Retired rows have a non-null valid_to; the comparison makes the bound inclusive, so a row
// retired exactly at `retired_since` is reported.
constexpr std::string_view kRetiredEdgesSql =
    "SELECT id, from_id, to_id FROM causal_edges WHERE valid_to >= ?1";
constexpr std::string_view kFactsSql =
    "SELECT id, key, value, scope, source, confidence, created_at, updated_at\n"
    "                 FROM agent_facts\n"
    "                 WHERE id > ?1 AND valid_to IS NULL\n"
    "                 ORDER BY id";
constexpr std::string_view kRetiredFactsSql = "SELECT id FROM agent_facts WHERE valid_to >= ?1";
// The new watermarks, and whether anything was retired since the bound.
constexpr std::string_view kSummarySql =
    "SELECT (SELECT COALESCE(MAX(id), 0) FROM causal_edges),\n"
    "       (SELECT COALESCE(MAX(id), 0) FROM agent_facts),\n"
    "       EXISTS (SELECT 1 FROM causal_edges WHERE valid_to >= ?1),\n"
    "       EXISTS (SELECT 1 FROM agent_facts WHERE valid_to >= ?1)";

// The retired edges with what stays live between their chunks, in the caller's snapshot: one
// look-up per chunk pair, however many of its twins a merge retired.
Status read_retired_edges(Connection& conn, int64_t retired_since, std::vector<RetiredEdge>& out) {
  {
    // Every retired edge is read first, so `out` is complete before the map below takes views into
    // its strings.
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kRetiredEdgesSql));
    stmt->bind(1, retired_since);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      RetiredEdge r;
      TW_ASSIGN_OR_RETURN(r.ends.id, stmt->get_int64(0));
      TW_ASSIGN_OR_RETURN(r.ends.from_id, stmt->get_text(1));
      TW_ASSIGN_OR_RETURN(r.ends.to_id, stmt->get_text(2));
      out.push_back(std::move(r));
    }
  }
  // Keyed by views into the strings held in `out`, which keeps its size from here on, so the views
  // stay valid. Twins share one look-up: three retired edges from chunk a to chunk b cost a single
  // execution of kPairLiveMaxSql.
  std::map<std::pair<std::string_view, std::string_view>, int64_t> live;
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kPairLiveMaxSql));
  for (auto& r : out) {
    auto [it, added] = live.try_emplace({r.ends.from_id, r.ends.to_id}, 0);
    if (added) {
      stmt->reset();
      stmt->bind(1, r.ends.from_id).bind(2, r.ends.to_id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      // No row leaves the entry at 0, the value that means no live edge remains between the pair.
      if (row) {
        TW_ASSIGN_OR_RETURN(it->second, stmt->get_int64(0));
      }
    }
    r.pair_live_max_id = it->second;
  }
  stmt->reset();
  return ok_status();
}

}  // namespace

Result<BypassDelta> read_bypass_delta(const CausalStore& store, int64_t retired_since,
                                      int64_t max_edge_id, int64_t max_fact_id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  BypassDelta d;
  // Taken before the first read opens the snapshot, so it never postdates the state the delta
  // shows.
  d.read_at = clock::now_unix();
  // One snapshot for every step. Most reads find nothing new (a process that writes sees its
  // own commits here), so one statement first says which of the row reads can find anything.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  bool retired_edges = false;
  bool retired_facts = false;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kSummarySql));
    stmt->bind(1, retired_since);
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    // Without a row the watermarks stay 0, and for non-negative caller watermarks no live-row read
    // runs.
    if (row) {
      TW_ASSIGN_OR_RETURN(d.max_edge_id, stmt->get_int64(0));
      TW_ASSIGN_OR_RETURN(d.max_fact_id, stmt->get_int64(1));
      TW_ASSIGN_OR_RETURN(int64_t edges, stmt->get_int64(2));
      TW_ASSIGN_OR_RETURN(int64_t facts, stmt->get_int64(3));
      retired_edges = edges != 0;
      retired_facts = facts != 0;
    }
  }
  // The maxima count retired rows too, so a watermark can rise with no live row added. Example:
  // caller's max_edge_id 10, summary 12: the read returns whichever of edges 11 and 12 are still
  // live, never one above 12, since both statements see the same snapshot.
  if (d.max_edge_id > max_edge_id) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kEdgesSql));
    stmt->bind(1, max_edge_id);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(EdgeRow edge, read_edge_row(*stmt));
      d.edges.push_back(std::move(edge));
    }
  }
  if (retired_edges) TW_TRY(read_retired_edges(*conn, retired_since, d.retired_edges));
  if (d.max_fact_id > max_fact_id) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kFactsSql));
    stmt->bind(1, max_fact_id);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
      d.facts.push_back(std::move(fact));
    }
  }
  if (retired_facts) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kRetiredFactsSql));
    stmt->bind(1, retired_since);
    TW_ASSIGN_OR_RETURN(d.retired_facts, collect_id_rows(*stmt));
  }
  // Nothing was written, so the read snapshot is ended by rolling back.
  tx.rollback();
  return d;
}

}  // namespace tarnwick::store

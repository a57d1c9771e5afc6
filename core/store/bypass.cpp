#include "core/store/bypass.hpp"

#include <string>

#include "core/store/edges.hpp"
#include "core/store/facts.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {
namespace {

const std::string kEdgesSql = std::string("SELECT ") + std::string(EDGE_COLUMNS) +
                              " FROM causal_edges ce\n"
                              "                 JOIN chunks cf ON cf.id = ce.from_id\n"
                              "                 JOIN chunks ct ON ct.id = ce.to_id\n"
                              "                 WHERE ce.id > ?1 AND ce.valid_to IS NULL\n"
                              "                 ORDER BY ce.id";
constexpr std::string_view kRetiredEdgesSql =
    "SELECT from_id, to_id FROM causal_edges WHERE valid_to >= ?1";
constexpr std::string_view kFactsSql =
    "SELECT id, key, value, scope, source, confidence, created_at, updated_at\n"
    "                 FROM agent_facts\n"
    "                 WHERE id > ?1 AND valid_to IS NULL\n"
    "                 ORDER BY id";
constexpr std::string_view kRetiredFactsSql = "SELECT id FROM agent_facts WHERE valid_to >= ?1";

Result<int64_t> max_id(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return int64_t{0};
  return stmt->get_int64(0);
}

}  // namespace

Result<BypassDelta> read_bypass_delta(const CausalStore& store, int64_t retired_since,
                                      int64_t max_edge_id, int64_t max_fact_id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  BypassDelta d;
  d.read_at = clock::now_unix();
  TW_ASSIGN_OR_RETURN(d.max_edge_id,
                      max_id(*conn, "SELECT COALESCE(MAX(id), 0) FROM causal_edges"));
  TW_ASSIGN_OR_RETURN(d.max_fact_id, max_id(*conn, "SELECT COALESCE(MAX(id), 0) FROM agent_facts"));
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kEdgesSql));
    stmt->bind(1, max_edge_id);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(EdgeRow edge, read_edge_row(*stmt));
      d.edges.push_back(std::move(edge));
    }
  }
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kRetiredEdgesSql));
    stmt->bind(1, retired_since);
    TW_ASSIGN_OR_RETURN(d.retired_edges, collect_id_pair_rows(*stmt));
  }
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kFactsSql));
    stmt->bind(1, max_fact_id);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
      d.facts.push_back(std::move(fact));
    }
  }
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kRetiredFactsSql));
    stmt->bind(1, retired_since);
    TW_ASSIGN_OR_RETURN(d.retired_facts, collect_id_rows(*stmt));
  }
  return d;
}

}  // namespace tarnwick::store

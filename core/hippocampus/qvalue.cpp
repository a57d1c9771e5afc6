/*
 * Applies a temporal-difference step to one node's q-value, using the best q-value among its
 * active outgoing neighbours in the graph's compressed rows. Separately, writes chunk q-values
 * back in one immediate write transaction. The write-back first scans chunk rows in rowid order to
 * pair each rowid with its graph node, then updates them in that order.
 */
#include "core/hippocampus/qvalue.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/transaction.hpp"

namespace tarnwick::hippocampus {

bool update_q_value(Graph& g, std::string_view node_id, float alpha, float gamma) {
  const auto node = g.find(node_id);
  if (!node) return false;
  const float q = g.q_values[*node];
  float w = 0.0f;
  // Edges of a node are the range row_ptr[node] to row_ptr[node + 1] of col_idx.
  for (uint32_t p = g.row_ptr[*node]; p < g.row_ptr[*node + 1]; ++p) {
    if (!g.edge_active[p]) continue;
    const float target = g.q_values[g.col_idx[p]];
    // w starts at 0, so NaN and negative targets never lower it.
    if (!std::isnan(target)) w = std::max(w, target);
  }
  // With q 0.5, alpha 0.1, gamma 0.9 and w 0.8: 0.5 + 0.1 * (1 + 0.72 - 0.5) = 0.622. With q 0.95
  // and alpha, gamma and w all 1, the result is 2, which is clamped to 1.
  const float updated = q + alpha * (1.0f + gamma * w - q);
  g.q_values[*node] = std::min(1.0f, std::max(0.0f, updated));
  return true;
}

Status persist_q_values(const Graph& graph, const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // An immediate transaction takes the write lock before the scan, so no other writer can change
  // the rows between the scan and the updates.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_immediate(conn.conn()));
  // Rows are written in table order: on a large store, writes in hash order each land on a
  // different page.
  std::vector<std::pair<int64_t, uint32_t>> rows;  // rowid, node
  {
    TW_ASSIGN_OR_RETURN(auto scan, conn->prepare("SELECT rowid, id FROM chunks ORDER BY rowid"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, scan->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(int64_t rowid, scan->get_int64(0));
      const std::string_view id = scan->text_view_at(1);
      if (!is_chunk_node_id(id)) continue;
      // Chunk rows with no node in this graph keep their stored q-value.
      if (const auto node = graph.find(id)) rows.emplace_back(rowid, *node);
    }
  }
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("UPDATE chunks SET q_value = ?1 WHERE rowid = ?2"));
  for (const auto& [rowid, node] : rows) {
    stmt->bind(1, static_cast<double>(graph.q_values[node])).bind(2, rowid);
    TW_TRY(stmt->run());
    stmt->reset();
  }
  return tx.commit();
}

}  // namespace tarnwick::hippocampus

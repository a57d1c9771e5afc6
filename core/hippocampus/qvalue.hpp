// Temporal-difference q-value updates of graph nodes and their write-back to the chunks table.
// The graph functions need exclusive use of the graph; the write-back reads it only.
#pragma once

#include <string_view>

#include "core/hippocampus/graph.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::hippocampus {

// q' = q + alpha * (1 + gamma * w - q), clamped to [0, 1], where w is the largest q-value among
// the node's active forward targets (0 when none). False, changing nothing, when the id is not
// a node.
bool update_q_value(Graph& graph, std::string_view node_id, float alpha, float gamma);

// Writes every chunk node's q-value back to chunks.q_value in one transaction: on an error
// nothing is written. Fact and scope nodes have no chunk row and are skipped.
[[nodiscard]] Status persist_q_values(const Graph& graph, const store::CausalStore& store);

}  // namespace tarnwick::hippocampus

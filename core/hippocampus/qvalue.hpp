// Temporal-difference q-value updates of graph nodes and their write-back to the chunks table.
// The graph functions need exclusive use of the graph; the write-back reads it only.
#pragma once

#include <string_view>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

// q' = q + alpha * (1 + gamma * w - q), clamped to [0, 1], where w is the largest q-value among
// the node's active forward targets (0 when none). False, changing nothing, when the id is not
// a node.
bool update_q_value(Graph& graph, std::string_view node_id, float alpha, float gamma);

}  // namespace tarnwick::hippocampus

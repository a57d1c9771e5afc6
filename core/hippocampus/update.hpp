// In-place patches of a built graph: new nodes, added edges and deactivated edges. No lock of
// their own: the caller owns the graph exclusively while calling them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

// A chunk node record with q-value 0.5 and no scope.
NodeRecord make_node(std::string id, std::string text, int64_t created_at,
                     std::optional<std::string> tag);

// The index of the node with the record's id; when there is none the record becomes a new
// node with empty rows (and token postings when it is a chunk). `tokens`, when given, are the
// record text's tokens (split_camel off).
uint32_t ensure_node(Graph& graph, NodeRecord record,
                     const std::vector<std::string>* tokens = nullptr);

// Adds (or refreshes) the edge a -> b in the added-edge maps and revives both ends. An existing
// added a -> b takes the new kind, signed weight and active flag, and keeps the higher of the
// causal edge ids (`row_id`, 0 for links that come from no causal edge). Returns the signed
// weight.
float add_edge(Graph& graph, uint32_t a, uint32_t b, EdgeKind kind, float weight,
               int64_t row_id = 0);

// Follows the retirement of causal edge `row_id` from -> to: its positions in the rows turn
// inactive, and so does the added from -> to, unless it may still stand for a live edge: while
// the pair has a live edge the rows do not hold (`pair_live_max_id`, the highest live id of the
// pair, above loaded_max_edge_id) or while it was given an edge newer than the store read
// (`max_edge_id`, the highest causal edge id of the same snapshot). Identical twins, pattern
// and co-occurrence links between the two chunks keep their state. Returns the positions plus
// list entries turned off (an added edge counts once per list); 0 when either id is not a node.
uint32_t deactivate_causal_edge(Graph& graph, std::string_view from_id, std::string_view to_id,
                                int64_t row_id, int64_t pair_live_max_id, int64_t max_edge_id);

// Turns the pattern links from -> to inactive: for when no live pattern edge joins the two
// chunks any more. Causal and other links between them keep their state. Returns the positions
// turned off; 0 when either id is not a node.
uint32_t deactivate_pattern_links(Graph& graph, std::string_view from_id, std::string_view to_id);

}  // namespace tarnwick::hippocampus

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
// added a -> b takes the new kind, signed weight and active flag. Returns the signed weight.
float add_edge(Graph& graph, uint32_t a, uint32_t b, EdgeKind kind, float weight);

// Turns every active edge from -> to inactive, in the rows and the added maps (an added edge
// counts once per list). 0 when either id is not a node.
uint32_t deactivate_edges(Graph& graph, std::string_view from_id, std::string_view to_id);

}  // namespace tarnwick::hippocampus

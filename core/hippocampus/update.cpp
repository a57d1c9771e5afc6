/*
 * Patches a built graph in place: it adds nodes by id, records added edges and turns off edges
 * when their source edges are gone. An added edge a -> b lives twice, in added_out[a] and
 * added_in[b], with the same signed weight, and each write also marks its end in added_out_mark or
 * added_in_mark. Forward-row positions are turned off by clearing edge_active, and the shared_out
 * and shared_in counts drop with them so they keep counting only active shared-kind positions.
 */
#include "core/hippocampus/update.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace tarnwick::hippocampus {
namespace {

// Linear scan, so a list holds at most one entry per `other`; a refresh revives the entry. Keeping
// the larger row id means an existing 7 refreshed with 0 stays 7.
void upsert_added(std::vector<AddedEdge>& list, uint32_t other, float signed_weight,
                  EdgeKind kind, int64_t row_id) {
  for (auto& entry : list) {
    if (entry.other == other) {
      entry.signed_weight = signed_weight;
      entry.kind = kind;
      entry.active = 1;
      entry.row_id = std::max(entry.row_id, row_id);
      return;
    }
  }
  list.push_back({other, signed_weight, kind, 1, row_id});
}

// Grows the marks on demand: marking node 9 in a vector of size 4 resizes it to 10 zeros, then
// sets slot 9.
void mark(std::vector<uint8_t>& marks, uint32_t node) {
  if (marks.size() <= node) marks.resize(static_cast<size_t>(node) + 1, 0);
  marks[node] = 1;
}

// Turns off the entry for `other` when `still_stands` does not hold for it; 1 when it did.
template <class StillStands>
uint32_t deactivate_added(std::unordered_map<uint32_t, std::vector<AddedEdge>>& lists,
                          uint32_t node, uint32_t other, StillStands still_stands) {
  auto it = lists.find(node);
  // A node with no added list has nothing to turn off.
  if (it == lists.end()) return 0;
  uint32_t count = 0;
  for (auto& entry : it->second) {
    // Only active entries count, so a repeated call returns 0 for entries already off.
    if (entry.other == other && entry.active && !still_stands(entry)) {
      entry.active = 0;
      ++count;
    }
  }
  return count;
}

// Turns off the positions from -> to of the forward row that `matches` selects, keeping the
// shared-kind counts in step.
template <class Matches>
uint32_t deactivate_positions(Graph& graph, uint32_t from, uint32_t to, Matches matches) {
  uint32_t count = 0;
  // The row may hold several positions to `to` (twins of different kinds or rows); `matches` picks
  // which of them go.
  for (uint32_t p = graph.row_ptr[from]; p < graph.row_ptr[from + 1]; ++p) {
    if (graph.col_idx[p] != to || !graph.edge_active[p] || !matches(p)) continue;
    graph.edge_active[p] = 0;
    // The active check above guarantees each position decrements the shared counts at most once.
    if (is_shared_kind(graph.edge_kind[p])) {
      --graph.shared_out[from];
      --graph.shared_in[to];
    }
    ++count;
  }
  return count;
}

}  // namespace

NodeRecord make_node(std::string id, std::string text, int64_t created_at,
                     std::optional<std::string> tag) {
  NodeRecord record;
  record.id = std::move(id);
  record.text = std::move(text);
  record.tag = std::move(tag);
  record.created_at = created_at;
  record.q_value = 0.5f;
  return record;
}

uint32_t ensure_node(Graph& graph, NodeRecord record, const std::vector<std::string>* tokens) {
  // An existing id wins: the passed record is dropped and nothing about the node changes.
  if (auto it = graph.id_index.find(record.id); it != graph.id_index.end()) return it->second;
  // Read before the move below, since append_node takes the record and its id with it.
  const bool chunk = is_chunk_node_id(record.id);
  const uint32_t index = graph.append_node(std::move(record), tokens);
  if (chunk) index_node_tokens(graph, index, graph.node_texts[index]);
  return index;
}

float add_edge(Graph& graph, uint32_t a, uint32_t b, EdgeKind kind, float weight,
               int64_t row_id) {
  // Adding an edge revives both ends, whatever retired them.
  graph.retired.erase(a);
  graph.retired.erase(b);
  const float signed_weight = kind_multiplier(kind) * weight;
  upsert_added(graph.added_out[a], b, signed_weight, kind, row_id);
  upsert_added(graph.added_in[b], a, signed_weight, kind, row_id);
  mark(graph.added_out_mark, a);
  mark(graph.added_in_mark, b);
  return signed_weight;
}

uint32_t deactivate_causal_edge(Graph& graph, std::string_view from_id, std::string_view to_id,
                                int64_t row_id, int64_t pair_live_max_id, int64_t max_edge_id) {
  const auto from = graph.find(from_id);
  const auto to = graph.find(to_id);
  if (!from || !to) return 0;
  uint32_t count = deactivate_positions(
      graph, *from, *to, [&](uint32_t p) { return graph.edge_row_id[p] == row_id; });
  // The rows hold every causal edge up to loaded_max_edge_id, so a live twin above it is one the
  // added entry stands for; an entry given an edge the read did not see may stand for it too.
  const bool live_twin_added = pair_live_max_id > graph.loaded_max_edge_id;
  // Checked per entry. With loaded_max_edge_id 100 and pair_live_max_id 120, every entry stands.
  // Otherwise, an entry with row_id 130 against max_edge_id 125 stands and one with 90 goes.
  const auto still_stands = [&](const AddedEdge& e) {
    return live_twin_added || e.row_id > max_edge_id;
  };
  count += deactivate_added(graph.added_out, *from, *to, still_stands);
  count += deactivate_added(graph.added_in, *to, *from, still_stands);
  return count;
}

uint32_t deactivate_pattern_links(Graph& graph, std::string_view from_id, std::string_view to_id) {
  const auto from = graph.find(from_id);
  const auto to = graph.find(to_id);
  if (!from || !to) return 0;
  // Pattern links are taken to be kMeta positions carrying no causal row id (0).
  return deactivate_positions(graph, *from, *to, [&](uint32_t p) {
    return graph.edge_kind[p] == EdgeKind::kMeta && graph.edge_row_id[p] == 0;
  });
}

}  // namespace tarnwick::hippocampus

#include "core/hippocampus/update.hpp"

#include <utility>

namespace tarnwick::hippocampus {
namespace {

void upsert_added(std::vector<AddedEdge>& list, uint32_t other, float signed_weight,
                  EdgeKind kind) {
  for (auto& entry : list) {
    if (entry.other == other) {
      entry.signed_weight = signed_weight;
      entry.kind = kind;
      entry.active = 1;
      return;
    }
  }
  list.push_back({other, signed_weight, kind, 1});
}

void mark(std::vector<uint8_t>& marks, uint32_t node) {
  if (marks.size() <= node) marks.resize(static_cast<size_t>(node) + 1, 0);
  marks[node] = 1;
}

uint32_t deactivate_added(std::vector<AddedEdge>& list, uint32_t other) {
  uint32_t count = 0;
  for (auto& entry : list) {
    if (entry.other == other && entry.active) {
      entry.active = 0;
      ++count;
    }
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
  if (auto it = graph.id_index.find(record.id); it != graph.id_index.end()) return it->second;
  const bool chunk = is_chunk_node_id(record.id);
  const uint32_t index = graph.append_node(std::move(record), tokens);
  if (chunk) index_node_tokens(graph, index, graph.node_texts[index]);
  return index;
}

float add_edge(Graph& graph, uint32_t a, uint32_t b, EdgeKind kind, float weight) {
  graph.retired.erase(a);
  graph.retired.erase(b);
  const float signed_weight = kind_multiplier(kind) * weight;
  upsert_added(graph.added_out[a], b, signed_weight, kind);
  upsert_added(graph.added_in[b], a, signed_weight, kind);
  mark(graph.added_out_mark, a);
  mark(graph.added_in_mark, b);
  return signed_weight;
}

uint32_t deactivate_edges(Graph& graph, std::string_view from_id, std::string_view to_id) {
  const auto from = graph.find(from_id);
  const auto to = graph.find(to_id);
  if (!from || !to) return 0;
  uint32_t count = 0;
  for (uint32_t p = graph.row_ptr[*from]; p < graph.row_ptr[*from + 1]; ++p) {
    if (graph.col_idx[p] == *to && graph.edge_active[p]) {
      graph.edge_active[p] = 0;
      if (is_shared_kind(graph.edge_kind[p])) {
        --graph.shared_out[*from];
        --graph.shared_in[*to];
      }
      ++count;
    }
  }
  if (auto it = graph.added_out.find(*from); it != graph.added_out.end()) {
    count += deactivate_added(it->second, *to);
  }
  if (auto it = graph.added_in.find(*to); it != graph.added_in.end()) {
    count += deactivate_added(it->second, *from);
  }
  return count;
}

}  // namespace tarnwick::hippocampus

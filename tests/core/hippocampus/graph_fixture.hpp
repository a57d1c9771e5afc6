// Small hand-built graphs for the graph tests.
#pragma once

#include <string>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus::testing {

// Builds a chunk node with no scope; created time 0, q 0.5 and no tag unless given.
inline NodeRecord chunk(std::string id, std::string text, int64_t created = 0, float q = 0.5f,
                        std::optional<std::string> tag = std::nullopt) {
  NodeRecord r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.created_at = created;
  r.q_value = q;
  r.tag = std::move(tag);
  return r;
}

// Builds a fact node that carries a scope and a higher default q of 0.9; created time and tag stay
// at NodeRecord's defaults.
inline NodeRecord fact(std::string id, std::string text, std::string scope, float q = 0.9f) {
  NodeRecord r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.scope = std::move(scope);
  r.q_value = q;
  return r;
}

inline EdgeRecord edge(std::string from, std::string to, EdgeKind kind, float weight = 1.0f,
                       bool active = true, int64_t row_id = 0) {
  // Fields go in EdgeRecord's order; row_id stays 0 unless a test needs causal row ids.
  return EdgeRecord{std::move(from), std::move(to), weight, active, kind, row_id};
}

// Nodes "n0".."n{count-1}" with texts "node n0".. and created times 1000 + i.
inline std::vector<NodeRecord> numbered(size_t count) {
  std::vector<NodeRecord> nodes;
  for (size_t i = 0; i < count; ++i) {
    nodes.push_back(chunk("n" + std::to_string(i), "node n" + std::to_string(i),
                          1000 + static_cast<int64_t>(i)));
  }
  return nodes;
}

// Edge between numbered() nodes a and b by their "n" ids; by default an active caused edge of
// weight 1.
inline EdgeRecord link(size_t a, size_t b, EdgeKind kind = EdgeKind::kCaused, float w = 1.0f,
                       bool active = true) {
  return edge("n" + std::to_string(a), "n" + std::to_string(b), kind, w, active);
}

}  // namespace tarnwick::hippocampus::testing

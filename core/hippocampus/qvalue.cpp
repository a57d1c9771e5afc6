#include "core/hippocampus/qvalue.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::hippocampus {

bool update_q_value(Graph& g, std::string_view node_id, float alpha, float gamma) {
  const auto node = g.find(node_id);
  if (!node) return false;
  const float q = g.q_values[*node];
  float w = 0.0f;
  for (uint32_t p = g.row_ptr[*node]; p < g.row_ptr[*node + 1]; ++p) {
    if (!g.edge_active[p]) continue;
    const float target = g.q_values[g.col_idx[p]];
    if (!std::isnan(target)) w = std::max(w, target);
  }
  const float updated = q + alpha * (1.0f + gamma * w - q);
  g.q_values[*node] = std::min(1.0f, std::max(0.0f, updated));
  return true;
}

}  // namespace tarnwick::hippocampus

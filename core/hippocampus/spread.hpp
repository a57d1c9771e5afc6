// Spreading activation over a graph. The caller holds the graph exclusively for the call: it
// writes activation times and, when learning, co-occurrence weights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

enum class Direction : uint8_t { kForward = 0, kReverse = 1 };

struct ActivatedNode {
  std::string text;
  std::optional<std::string> tag;
  uint32_t source = 0;        // meaningful only when kind is set
  float contribution = 0.0f;  // the strongest contribution of the round that set activation
  std::optional<EdgeKind> kind;
  uint32_t node = 0;
  float activation = 0.0f;  // in [-1, 1]
  uint8_t hop = 0;
};

// Spreads from the seeds (node indices) for up to max_rounds rounds and returns every node at
// or above the threshold that is not retired, largest |activation| first (ties in node order).
// With `learn`, every active co-occurrence edge of the rows decays by 0.5 % and gains 0.02 when
// both its ends are in the result (capped at 2.0), in both directions. Without `with_texts`
// the results leave text and tag empty, for callers that read only the nodes they show.
std::vector<ActivatedNode> spread_activation(Graph& graph, const std::vector<uint32_t>& seeds,
                                             Direction direction, bool learn,
                                             bool with_texts = true);

}  // namespace tarnwick::hippocampus

#include "core/hippocampus/recall.hpp"

#include <cmath>
#include <mutex>
#include <vector>

#include "core/hippocampus/render.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/probe.hpp"

namespace tarnwick::hippocampus {

std::optional<std::string> associative_recall(memory::Memory& memory, std::string_view query,
                                              const std::optional<std::string>& task_tag,
                                              Direction direction, size_t limit,
                                              std::string_view level, size_t max_tokens,
                                              bool explain) {
  memory::probe_bypass_writes(memory);
  memory::refresh_graph_if_stale(memory);

  std::lock_guard lock(memory.graph_mu);
  if (memory.graph.state != memory::GraphState::kBuilt) return std::nullopt;
  Graph& g = *memory.graph.graph;
  if (g.node_count == 0) return std::nullopt;

  const std::vector<uint32_t> seeds = find_seed_nodes(g, query, task_tag);
  if (seeds.empty()) return std::nullopt;
  const std::vector<ActivatedNode> activated = spread_activation(g, seeds, direction, true);
  if (activated.empty()) return std::nullopt;

  std::vector<std::string> ids;
  ids.reserve(activated.size());
  for (const auto& a : activated) {
    if (std::fabs(a.activation) >= g.threshold) ids.push_back(g.node_id(a.node));
  }
  memory::record_coactivations(memory, ids);
  return render_recall(g, activated, direction, limit, level, max_tokens, explain);
}

}  // namespace tarnwick::hippocampus

/*
 * Answers a recall query from the in-memory graph. It runs the bypass-write probe and a
 * background-refresh check before taking graph_mu, then seeds from the query, spreads activation
 * and renders the first `limit` hits. Ids of hits at or above the graph threshold are queued as
 * co-activations, and their count is capped by chunk ids only.
 */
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
  memory::refresh_graph_in_background_if_stale(memory);

  std::lock_guard lock(memory.graph_mu);
  // The lock is held from here to the return, so the graph cannot change while seeds, spread and
  // rendering read it.
  if (memory.graph.state != memory::GraphState::kBuilt) return std::nullopt;
  Graph& g = *memory.graph.graph;
  if (g.node_count == 0) return std::nullopt;

  const std::vector<uint32_t> seeds = find_seed_nodes(g, query, task_tag);
  if (seeds.empty()) return std::nullopt;
  SpreadResult activated = spread(g, seeds, direction, true);
  if (activated.empty()) return std::nullopt;
  // Only the shown nodes are ordered and read with their texts.
  std::vector<ActivatedNode> shown;
  // Only the first `limit` hits get texts, but the full activated count is passed on as the total.
  for (size_t k = 0; k < activated.size() && k < limit; ++k) {
    shown.push_back(activated_node(g, activated.at(k), true));
  }

  std::vector<std::string> ids;
  size_t chunk_ids = 0;
  for (size_t k = 0; k < activated.size(); ++k) {
    // Only chunk ids count toward the cap. With a cap of 2 and hits chunk, fact, chunk, chunk, the
    // first three are queued and the loop stops at the fourth.
    if (chunk_ids >= memory::kCoactivationIdsUsed) break;
    const SpreadHit& a = activated.at(k);
    // The magnitude is compared, so strongly negative activations are recorded too.
    if (std::fabs(a.activation) < g.threshold) continue;
    const std::string& id = g.node_id(a.node);
    if (is_chunk_node_id(id)) ++chunk_ids;
    ids.push_back(id);
  }
  memory::record_coactivations(memory, ids);
  return render_recall(g, shown, activated.size(), direction, limit, level, max_tokens, explain);
}

}  // namespace tarnwick::hippocampus

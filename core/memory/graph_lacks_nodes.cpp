/*
 * Checks, under graph_mu, whether the built graph's id index lacks any given id; with no built
 * graph or no ids, it answers false.
 */
#include "core/memory/graph_lacks_nodes.hpp"

#include <mutex>

namespace tarnwick::memory {

bool graph_lacks_nodes(Memory& memory, const std::vector<std::string>& ids) {
  std::lock_guard lock(memory.graph_mu);
  if (memory.graph.state != GraphState::kBuilt || !memory.graph.graph || ids.empty()) return false;
  const auto& index = memory.graph.graph->id_index;
  if (index.empty()) return true;
  for (const auto& id : ids) {
    if (index.find(id) == index.end()) return true;
  }
  return false;
}

}  // namespace tarnwick::memory

// Whether the Memory's cached graph misses any of a list of node ids. Safe from any thread: takes
// the graph mutex for the look-ups only.
#pragma once

#include <string>
#include <vector>

#include "core/memory/memory.hpp"

namespace tarnwick::memory {

// False without a built graph or for an empty list; true when the graph has no node ids at all
// or lacks at least one of `ids`.
bool graph_lacks_nodes(Memory& memory, const std::vector<std::string>& ids);

}  // namespace tarnwick::memory

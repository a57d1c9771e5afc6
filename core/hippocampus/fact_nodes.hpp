// Fact writes reaching a Memory's cached graph: a recorded fact becomes (or refreshes) its node
// with its scope hub and token links; replaced or invalidated facts retire their nodes. Called
// from any thread; both take the Memory's graph mutex through its patch protocol and never fail.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::hippocampus {

// Adds "fact:{id}" under "scope:{scope}" and links it both ways to the chunks that share at
// least three uncommon words with it. Nothing happens while no graph is built.
void add_fact_node(memory::Memory& memory, int64_t fact_id, std::string_view key,
                   std::string_view value, double confidence, std::string_view scope);

// Marks the nodes of those facts retired (no longer seeds or results; edges kept).
void retire_fact_nodes(memory::Memory& memory, const std::vector<int64_t>& fact_ids);

}  // namespace tarnwick::hippocampus

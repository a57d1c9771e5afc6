// Seed selection for a recall query and the provenance label of a recalled node. Readers only;
// the caller holds the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

// Ascending indices of the non-retired nodes whose lower-cased text contains the lower-cased
// query (untrimmed); with a tag, only nodes carrying exactly that tag. A blank query seeds
// nothing.
// Candidates come from the graph's word index and are verified one by one.
std::vector<uint32_t> find_seed_nodes(const Graph& graph, std::string_view query,
                                      const std::optional<std::string>& tag);
// The same answer from one pass over every node's text; the reference for find_seed_nodes and
// its way for queries without a word byte.
std::vector<uint32_t> scan_seed_nodes(const Graph& graph, std::string_view query,
                                      const std::optional<std::string>& tag);

// "[seed]" for hop 0; "[spread hop=N via KIND←"SOURCE"]" with the source cut to 40
// characters when both are given; else "[spread hop=N]".
std::string provenance_label(uint8_t hop, const std::optional<std::string_view>& kind_name,
                             const std::optional<std::string_view>& source_text);

}  // namespace tarnwick::hippocampus

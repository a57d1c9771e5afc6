// The agent-facing text of a graph recall: a header and one numbered line per activated node,
// within an optional token budget. Pure: reads the graph, changes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/hippocampus/graph.hpp"
#include "core/hippocampus/spread.hpp"

namespace tarnwick::hippocampus {

std::string_view direction_word(Direction direction);

// Renders at most `limit` of `activated` (in their order) at detail level "l0" (40 characters,
// 25 tokens), "l1" (80, 60) or any other level (whole text, 100). max_tokens 0 means no budget;
// `explain` adds a provenance line under every item.
std::string render_recall(const Graph& graph, const std::vector<ActivatedNode>& activated,
                          Direction direction, size_t limit, std::string_view level,
                          size_t max_tokens, bool explain);
// The same from the head of the list only: `total` nodes were activated and `head` holds at
// least the first min(limit, total) of them.
std::string render_recall(const Graph& graph, const std::vector<ActivatedNode>& head,
                          size_t total, Direction direction, size_t limit, std::string_view level,
                          size_t max_tokens, bool explain);

}  // namespace tarnwick::hippocampus

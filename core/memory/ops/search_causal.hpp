// The causal-episode search: a keyword listing without a query; otherwise the association graph,
// then semantic edge search, then BM25; with explain, each hit's provenance and a contrast pass
// over the episodes that oppose the top hit. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/rows.hpp"

namespace tarnwick::memory {

class Memory;

// One causal edge at a detail level ("l0", "l1", anything else renders as l2) with its
// estimated token cost (25, 60, 100).
std::pair<std::string, size_t> render_edge_hit(const store::EdgeRow& edge, size_t position,
                                               std::string_view level);

// Never fails: only the listing and BM25 paths report errors ("❌ Search failed: {}").
std::string search_causal(Memory& memory, std::optional<std::string_view> task_tag = std::nullopt,
                          std::optional<std::string_view> query = std::nullopt,
                          std::optional<size_t> limit = std::nullopt,
                          std::optional<std::string_view> detail_level = std::nullopt,
                          std::optional<size_t> max_tokens = std::nullopt,
                          std::optional<bool> explain = std::nullopt);

}  // namespace tarnwick::memory

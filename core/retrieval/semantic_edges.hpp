// Semantic edge search: cosine similarity of stored edge vectors to a query vector, lifted for
// edges that share entity terms with the query text. Safe from any thread (one pooled connection
// per call; the store's token cache is locked only for single look-ups and insertions).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/retrieval/edge_hit.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::retrieval {

// TARNWICK_ENTITY_BOOST read now from the environment; 0.5 when unset or not a number.
double entity_boost();

// Every live edge with a stored vector (of the task tag) scored cosine × (1 + matches × boost),
// where matches counts the query's entity terms (each occurrence) found among the edge's. At most
// `limit` hits, best first, ties in database order; the kept edges are queued for an access bump.
[[nodiscard]] Result<std::vector<EdgeHit>> semantic_edge_search(
    const store::CausalStore& store, std::span<const float> query_vector,
    std::string_view query_text, std::optional<std::string_view> task_tag, size_t limit);

}  // namespace tarnwick::retrieval

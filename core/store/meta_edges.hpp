// Pattern edges between decision chunks: the search with both chunk texts, the upsert used by
// mining and cross-task linking, and soft invalidation. Safe from any thread (one pooled
// connection per call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct MetaEdgeRow {
  int64_t id = 0;
  std::string from_id;
  std::string to_id;
  std::string relation;
  std::optional<std::string> pattern;
  double confidence = 0.0;
  int64_t discovered_at = 0;
  std::optional<int64_t> valid_to;
  std::string from_text;
  std::string to_text;
  std::optional<int64_t> strata_count;
  std::optional<std::string> strata;  // the JSON text as stored
  std::optional<bool> confounded;
  std::optional<bool> simpson;
};

// Live meta edges, highest confidence first, at most `limit` (negative: no limit). A query
// (even empty) keeps edges whose pattern or either chunk text is LIKE "%query%" — its own % and
// _ act as wildcards; a tag keeps edges where a causal edge of that tag starts at either end.
[[nodiscard]] Result<std::vector<MetaEdgeRow>> search_meta_edges(
    const CausalStore& store, const std::optional<std::string>& query,
    const std::optional<std::string>& task_tag, int64_t limit);

// Refreshes the live edge of the same ends and relation in place, or inserts a new one; returns
// its id. Strata are stored as a compact JSON array with their count.
[[nodiscard]] Result<int64_t> upsert_meta_edge(
    const CausalStore& store, std::string_view from_id, std::string_view to_id,
    std::string_view relation, std::string_view pattern, double confidence,
    const std::optional<std::vector<std::string>>& strata, std::optional<bool> confounded,
    std::optional<bool> simpson);

// True when a live meta edge was invalidated; false for an unknown or invalid id.
[[nodiscard]] Result<bool> invalidate_meta_edge(const CausalStore& store, int64_t id);

// Whether a live meta edge of any relation joins from -> to (one indexed look-up).
[[nodiscard]] Result<bool> has_live_meta_edge(const CausalStore& store, std::string_view from_id,
                                              std::string_view to_id);

}  // namespace tarnwick::store

// The fact layer: idempotent recording, live listings, invalidation and BM25 keyword search.
// Safe from any thread (one pooled connection per call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Upserts (key, value, scope): a known fact is revived with the new confidence (clamped to
// [0, 1]), source and time, keeping its id and created_at. Returns the id.
[[nodiscard]] Result<int64_t> record_fact(const CausalStore& store, std::string_view key,
                                          std::string_view value, double confidence,
                                          std::string_view scope, std::string_view source);

// Live facts, most recently updated first, optionally of one scope.
[[nodiscard]] Result<std::vector<FactRow>> list_valid_facts(const CausalStore& store,
                                                            std::optional<std::string_view> scope,
                                                            int64_t limit);

// True when a live fact was invalidated; false for an unknown or already invalid id.
[[nodiscard]] Result<bool> invalidate_fact(const CausalStore& store, int64_t id);

// Live facts ranked by BM25 against the query, best first, at most `limit`. Candidates come from
// the token index; a query without tokens lists the most recent facts instead.
[[nodiscard]] Result<std::vector<FactRow>> search_facts_bm25(const CausalStore& store,
                                                             std::string_view query,
                                                             std::optional<std::string_view> scope,
                                                             size_t limit);

// As above for a query already tokenised (repeats kept: a repeated token counts again).
[[nodiscard]] Result<std::vector<FactRow>> search_facts_bm25(
    const CausalStore& store, const std::vector<std::string>& query_tokens,
    std::optional<std::string_view> scope, size_t limit);

// As above, ranking only the facts whose id `keep` accepts; the BM25 statistics still count every
// live fact (of the scope), so the scores are those of the search over all of them.
[[nodiscard]] Result<std::vector<FactRow>> search_facts_bm25_among(
    const CausalStore& store, std::string_view query, std::optional<std::string_view> scope,
    size_t limit, const std::function<bool(int64_t)>& keep);

// Reads the current row of a statement selecting the eight fact columns in order.
[[nodiscard]] Result<FactRow> read_fact_row(const Statement& stmt);
// Reads the rows of a statement selecting the eight fact columns in order.
[[nodiscard]] Result<std::vector<FactRow>> collect_fact_rows(Statement& stmt);

}  // namespace tarnwick::store

// Fact vectors and the semantic fact search over them. Functions take a CausalStore, use their
// own connection and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Writes (or replaces) a fact's vector, then notes the model on the fact row. Two statements
// without a transaction: when the second fails the vector stays and its error is returned.
[[nodiscard]] Status upsert_fact_embedding(const CausalStore& store, int64_t fact_id,
                                           std::string_view model, std::span<const float> vector);

// Live facts with a vector (of exactly `scope` when given) ranked by cosine to `query`, best
// first, at most `limit`; equal scores keep ascending fact id. Vectors of bad length are
// skipped; a vector column that is not a blob fails the search.
[[nodiscard]] Result<std::vector<std::pair<FactRow, double>>> semantic_search_facts(
    const CausalStore& store, std::span<const float> query, const std::optional<std::string>& scope,
    size_t limit);

}  // namespace tarnwick::store

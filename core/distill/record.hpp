// The plain recorder of distilled items and the start date of a logged session. Safe from any
// thread: every store call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/extractor/raw_item.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::distill {

// What every distilled fact carries besides its key and value.
inline constexpr std::string_view kFactScope = "user";
inline constexpr std::string_view kFactSource = "distill";
inline constexpr double kFactConfidence = 0.8;

// "fact" or "preference" for the kinds stored as facts; empty for the others.
std::string_view fact_key(extractor::ItemKind kind);

// Stores the items in order: facts and preferences as facts, the rest as distilled memories.
// Returns the item count, or the first error (earlier items stay stored, later ones are not
// tried).
[[nodiscard]] Result<uint64_t> record_items(const store::CausalStore& store,
                                            const std::vector<extractor::RawItem>& items);

// The UTC calendar day ("%Y-%m-%d") of the session's earliest logged turn; `fallback` when the
// session has no turns, the query fails or the time lies outside the representable dates.
std::string session_start_date(const store::CausalStore& store, int64_t session_id,
                               std::string_view fallback);

}  // namespace tarnwick::distill

// The decision edge write: chunks, retirement of overcome failures, influences, context
// fingerprint and decision forks, all in one transaction. Safe from any thread (one pooled
// connection per call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct RecordedDecision {
  std::string decision_id;  // the decision chunk
  int64_t edge_id = 0;
  // Each earlier edge this write retired, for caches that follow the store.
  std::vector<EdgeEnds> retired;
};

// Lower-cased, cut at Unicode whitespace, pieces joined by single spaces.
std::string normalize_context(std::string_view text);
// Normalized task tag (empty when none), U+001F, normalized context.
std::string context_fingerprint(std::optional<std::string_view> task_tag, std::string_view context);

// Records decision → outcome. A positive outcome retires the live negative edges of the same
// decision text; influence ids that do not exist are dropped; edges of other decisions with the
// same context fingerprint become fork pairs (at most 10). Everything or nothing is written.
[[nodiscard]] Result<RecordedDecision> record_decision_full(
    const CausalStore& store, std::string_view decision, std::string_view outcome,
    std::string_view relation, double confidence, std::optional<std::string_view> task_tag,
    std::string_view discovered_by, int64_t event_time,
    std::optional<std::string_view> outcome_polarity, std::optional<std::string_view> context,
    const std::optional<std::vector<int64_t>>& influenced_by);

}  // namespace tarnwick::store

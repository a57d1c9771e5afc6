// Stage 3 of the consolidation cycle: confidence decay by source half-life, the access boost,
// budgeted soft collection of weak edges and facts, and the access stamp of replay-protected
// edges. Runs on the calling thread; writes go in short transactions of their own.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "core/consolidate/stages/settings.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

using ReplaySet = std::unordered_set<int64_t>;

// Decays and collects live edges and facts as of `now`, adding to the report's decayed,
// access_boosted, gc_invalidated, gc_deferred, facts_decayed and facts_gc. A dry run writes
// nothing. A store error ends the pass; writes made before it stay.
[[nodiscard]] Status decay_confidences(const CausalStore& store,
                                       const consolidate::stages::ConsolidationSettings& settings,
                                       bool dry_run, int64_t now, const ReplaySet& replay,
                                       consolidate::stages::ConsolidationReport& report);

// Sets last_accessed_at = now on every live edge of the set; the number of rows stamped (0 in a
// dry run or for an empty set).
[[nodiscard]] Result<uint64_t> stamp_last_accessed(const CausalStore& store,
                                                   const ReplaySet& replay, bool dry_run,
                                                   int64_t now);

}  // namespace tarnwick::store

// Stage 4 of the consolidation cycle: patterns that read alike but were seen under disjoint task
// tags get their origin decisions linked by a similar_to meta edge. Calling thread only.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/consolidate/stages/settings.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::consolidate::stages {

// Meta edge id -> discovered_at of the live meta edges as they were before this cycle's mining.
using MetaSnapshot = std::unordered_map<int64_t, int64_t>;

// The number of links made (in a dry run: that would be made on the current listing). Only
// patterns mining rewrote this cycle may be a link's first member, unless this is a dry run or
// the snapshot is empty. A store error ends the stage; links written before it stay.
[[nodiscard]] Result<uint64_t> transfer_across_tasks(const store::CausalStore& store,
                                                     const ConsolidationSettings& settings,
                                                     bool dry_run, const MetaSnapshot& snapshot);

}  // namespace tarnwick::consolidate::stages

// Stage 2a of the consolidation cycle: duplicate live edges collapse into their strongest.
#pragma once

#include <cstdint>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::consolidate::stages {

// Retires (valid_to = now) every live edge but the strongest of each (decision chunk, outcome
// chunk, relation) group: highest confidence, then latest event time, then highest id. Only
// edges whose two chunks exist take part. The number retired (in a dry run: that would be).
[[nodiscard]] Result<uint64_t> merge_duplicates(const store::CausalStore& store, bool dry_run,
                                                int64_t now);

}  // namespace tarnwick::consolidate::stages

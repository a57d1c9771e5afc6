// Pattern mining: live decisions and facts whose wording overlaps strongly become meta edges
// (similar_to, repeated, contradicts, refines) with their strata flags, under per-item and total
// caps. Runs on the calling thread; each store call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <string>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::patterns {

struct MineParams {
  store::CausalStore store;
  double similarity_threshold = 0.65;
  uint64_t min_tokens = 4;
  uint64_t max_per_node = 5;
  uint64_t max_total = 1000;
};

struct MineReport {
  uint64_t similar_to = 0;
  uint64_t repeated = 0;
  uint64_t contradicts = 0;
  uint64_t refines = 0;
  uint64_t skipped_self = 0;
  uint64_t skipped_short = 0;
  uint64_t capped = 0;
  uint64_t confounded = 0;
  uint64_t simpson = 0;

  bool operator==(const MineReport&) const = default;
};

// "MineReport { similar_to: 3, repeated: 1, …, simpson: 0 }".
std::string to_string(const MineReport& report);

// Mines the store as it reads at the start; writes the accepted patterns only when `write` is
// set. A store error ends the run; patterns upserted before it stay.
[[nodiscard]] Result<MineReport> mine_patterns(const MineParams& params, bool write);

}  // namespace tarnwick::patterns

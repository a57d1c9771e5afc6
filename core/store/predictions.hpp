// Counts of the prediction ledger: open predictions, and resolved ones per method and per task
// tag. Safe from any thread (one pooled connection per call).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct PredictionCounts {
  int64_t resolved = 0;
  int64_t correct = 0;    // of the resolved, judged right
  int64_t ambiguous = 0;  // of the resolved, judged neither right nor wrong
};

struct PredictionStats {
  std::unordered_map<std::string, PredictionCounts> by_method;
  // Resolved rows without a tag (or with an empty one) count under "(none)".
  std::unordered_map<std::string, PredictionCounts> by_task_tag;
  int64_t resolved = 0;
  int64_t correct = 0;
  int64_t ambiguous = 0;
  int64_t open = 0;
};

[[nodiscard]] Result<PredictionStats> prediction_stats(const CausalStore& store);

}  // namespace tarnwick::store

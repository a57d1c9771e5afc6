// Edge maintenance: soft retirement of one causal edge, the pairs of live edges that record one
// decision with different outcomes, and the decay stage's row reader and id ordering. Functions
// taking a CausalStore use their own connection and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct SupersessionPair {
  int64_t old_id = 0;  // the older edge (smaller id)
  int64_t new_id = 0;
  std::string old_decision;
  std::string old_outcome;
  std::string new_decision;  // the same decision text again
  std::string new_outcome;
};

// (id, confidence, updated_at) of one live fact.
struct FactDecayRow {
  int64_t id = 0;
  double confidence = 0.0;
  int64_t updated_at = 0;
};

struct ScoredId {
  int64_t id = 0;
  double score = 0.0;
};

// Sets valid_to on a live edge; true when one was retired, false for an unknown or retired id.
[[nodiscard]] Result<bool> invalidate_edge(const CausalStore& store, int64_t id);

// Pairs of live edges from one decision chunk whose outcome texts differ, the later edge's
// event time latest first; a negative limit lists every pair.
[[nodiscard]] Result<std::vector<SupersessionPair>> supersession_candidates(
    const CausalStore& store, int64_t limit);

// The next (id, confidence, updated_at) row; absent at the end; a read error stops the rows.
[[nodiscard]] Result<std::optional<FactDecayRow>> next_fact_decay_row(Statement& stmt);

// Ascending score; equal scores, and any comparison with NaN, order by ascending id.
bool scored_id_less(const ScoredId& a, const ScoredId& b);

}  // namespace tarnwick::store

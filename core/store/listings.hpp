// Read-only views of causal edges: the most recent edges as short lines, the live edges that
// name a given edge among their influences, and the rows of same-context forks. Safe from any
// thread (one pooled connection per call); row readers work on the caller's statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/vectors.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct RecentEdge {
  std::string decision_id;
  std::optional<std::string> task_tag;
  std::string decision;  // longer than 80 characters: the first 80 and "..."
  std::string outcome;   // likewise
  std::string relation;
};

// Two branches of one recorded context side by side.
struct ForkRow {
  int64_t fork_id = 0;
  int64_t edge_a = 0;
  int64_t edge_b = 0;
  std::string context_fingerprint;
  std::string decision_a;
  std::string outcome_a;
  std::string relation_a;
  std::optional<std::string> polarity_a;
  std::string decision_b;
  std::string outcome_b;
  std::string relation_b;
  std::optional<std::string> polarity_b;
};

// Edges by event time, latest first, retired ones included; a negative limit lists all.
[[nodiscard]] Result<std::vector<RecentEdge>> recent_edges(const CausalStore& store, int64_t limit);
// The next row of a (decision id, task tag, decision, outcome, relation) query; absent at the end.
[[nodiscard]] Result<std::optional<RecentEdge>> next_recent_edge_row(Statement& stmt);

// Live edges whose influence list names `edge_id` (once per mention), ascending id. Rows whose
// list is not valid JSON are passed over.
[[nodiscard]] Result<std::vector<EdgeTextRow>> influenced_decisions(const CausalStore& store,
                                                                    int64_t edge_id);

// The next row of the fork statement; absent at the end.
[[nodiscard]] Result<std::optional<ForkRow>> collect_fork_rows(Statement& stmt);

}  // namespace tarnwick::store

// What other writers changed in the store since given watermarks: new live causal edges and
// facts above id watermarks, and edges and facts retired since a time bound. Safe from any thread
// (takes its own pooled connection).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// A causal edge retired since the bound, with what is left live between its two chunks.
struct RetiredEdge {
  EdgeEnds ends;
  int64_t pair_live_max_id = 0;  // the highest id among the pair's live edges; 0 when none
};

struct BypassDelta {
  std::vector<EdgeRow> edges;              // live, id > max_edge_id, by id
  std::vector<RetiredEdge> retired_edges;  // retired since the bound
  std::vector<FactRow> facts;              // live, id > max_fact_id, by id
  std::vector<int64_t> retired_facts;
  int64_t read_at = 0;      // when the read began
  int64_t max_edge_id = 0;  // the new watermarks, taken before the rows are read
  int64_t max_fact_id = 0;

  bool empty() const {
    return edges.empty() && retired_edges.empty() && facts.empty() && retired_facts.empty();
  }
};

// Reads the delta through one pooled connection; the first failing step fails the whole read.
// `retired_since` is inclusive.
[[nodiscard]] Result<BypassDelta> read_bypass_delta(const CausalStore& store, int64_t retired_since,
                                                    int64_t max_edge_id, int64_t max_fact_id);

}  // namespace tarnwick::store

// Unified recall over facts and causal edges: hybrid retrieval first, otherwise BM25 or semantic
// seeds with a one-hop neighbour expansion fused by reciprocal rank; every call leaves one
// recall_audit row. Safe from any thread; any number of recalls may run at once on one Memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/memory/memory.hpp"
#include "core/retrieval/hybrid.hpp"
#include "core/store/rows.hpp"

namespace tarnwick::ops {

struct RecallTrace {
  std::vector<std::pair<uint64_t, store::FactRow>> facts;  // (1-based rank, fact)
  std::vector<std::pair<uint64_t, store::EdgeRow>> edges;  // (rank, edge), by rank
  std::vector<retrieval::Seed> seeds;                      // empty on the fallback path
  std::vector<uint64_t> hop_counts;                        // returned items per hop
  std::string mode;                                        // "spread", "semantic" or "bm25"
  std::map<std::string, std::string> provenance;  // "fact:{}" / "causal:{}" -> label
  uint64_t activated_nodes = 0;
  uint8_t max_hop = 0;
};

// Never fails: each retriever, the expansion and the audit write fail on their own and only
// shrink the answer (a failed audit write is logged and counted).
RecallTrace unified_recall(memory::Memory& memory, std::string_view query,
                           std::optional<std::string_view> task_tag,
                           std::optional<std::string_view> scope, uint64_t limit);

}  // namespace tarnwick::ops

// Items distilled from conversations: a chunk with a self edge (or a decision → outcome pair for a
// causal item), duplicate detection by dated text, and retirement of the older edges an item says
// it replaces, each with a dated marker item. Safe from any thread; no transaction: each
// statement commits by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/extractor/raw_item.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct DistilledWrite {
  std::optional<int64_t> edge_id;   // absent for a duplicate
  std::string chunk_id;             // the chunk holding the dated text
  std::vector<int64_t> superseded;  // edges this item retired, in retirement order
  bool duplicate = false;
};

// Writes chunk "distill:{time}:{seq}" (no sparse code), its token postings and a live self edge
// ('caused', 'distill'); returns (chunk id, edge id). Retries a clashing id up to 4 attempts.
[[nodiscard]] Result<std::pair<std::string, int64_t>> insert_distilled_chunk(Connection& conn,
                                                                             std::string_view text,
                                                                             int64_t time,
                                                                             int64_t discovered_at,
                                                                             double confidence);

// Stores one lesson, event or causal item (see DistilledWrite); nothing is written when the dated
// text "[date] text" is already a distilled chunk.
[[nodiscard]] Result<DistilledWrite> record_distilled(const CausalStore& store,
                                                      const extractor::RawItem& item);

}  // namespace tarnwick::store

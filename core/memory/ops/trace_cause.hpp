// One-hop cause tracing: the association graph first (spreading activation backwards from the
// nodes matching the outcome), then a text match on the outcome side of the stored edges. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {

class Memory;

// The text match: live edges whose outcome text matches LIKE "%description%", by confidence,
// each queued for its access bump; a description too long for SQLite's LIKE is matched by the
// same rules here instead of being refused. `scan` passes every live edge instead of narrowing
// through the store's chunk-text copy (the reference the narrowed form is held to).
[[nodiscard]] Result<std::vector<store::EdgeRow>> trace_matching_edges(
    const store::CausalStore& store, std::string_view description, bool scan);

// Never fails: store failures answer "❌ Trace failed: {}".
std::string trace_cause(Memory& memory, std::string_view outcome_description);

}  // namespace tarnwick::memory

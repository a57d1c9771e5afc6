// One-hop cause tracing: the association graph first (spreading activation backwards from the
// nodes matching the outcome), then a text match on the outcome side of the stored edges. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::memory {

class Memory;

// Never fails: store failures answer "❌ Trace failed: {}".
std::string trace_cause(Memory& memory, std::string_view outcome_description);

}  // namespace tarnwick::memory

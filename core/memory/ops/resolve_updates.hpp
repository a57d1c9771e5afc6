// The update resolver: pairs of live edges that record one decision with different outcomes are
// put to the chat model, and an old lesson the newer evidence supersedes leaves live memory (or,
// in marking mode, is marked as superseded). Safe from any thread; one chat request per pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/llm/client.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {

class Memory;

struct SupersessionOutcome {
  uint64_t superseded = 0;  // old edges judged superseded, each once
  uint64_t judged = 0;      // judgements asked for
  uint64_t failed = 0;      // judgements that failed and skipped their pair
};

// The pass shared with the consolidation cycle, which stores `superseded` in its report. None
// when there are no settings or no candidate pairs (nothing was judged, so nothing is counted).
// A failing candidate query or retirement write is returned; writes before it stay.
[[nodiscard]] Result<std::optional<SupersessionOutcome>> run_supersession_pass(
    Memory& memory, uint64_t limit, bool preview, const std::optional<llm::LlmConfig>& settings,
    bool mark_superseded);
// The same pass over a bare store, for callers that hold no Memory.
[[nodiscard]] Result<std::optional<SupersessionOutcome>> run_supersession_pass(
    const store::CausalStore& store, uint64_t limit, bool preview,
    const std::optional<llm::LlmConfig>& settings, bool mark_superseded);

// Never fails: previews unless `apply`; without a chat model answers the no-LLM notice.
std::string resolve_updates(Memory& memory, std::optional<uint64_t> limit = std::nullopt,
                            std::optional<bool> apply = std::nullopt);

}  // namespace tarnwick::memory

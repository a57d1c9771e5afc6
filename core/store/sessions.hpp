// Raw conversation turns kept for audit and replay: one write per turn, a session's transcript in
// turn order, and the distilled stamp. Safe from any thread (one pooled connection per call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Writes one turn; a turn whose id already exists is left as it was and the call succeeds.
// `embedding` is stored as a vector blob (an empty list as an empty blob), absent as NULL.
[[nodiscard]] Status insert_session_turn(const CausalStore& store, std::string_view id,
                                         int64_t session_id, int64_t turn_index,
                                         std::string_view speaker, std::string_view text,
                                         int64_t event_time,
                                         const std::optional<std::vector<float>>& embedding);

// (speaker, text) of every turn of the session, ascending turn index.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> session_transcript(
    const CausalStore& store, int64_t session_id);

// Stamps every turn of the session with the current time (again, when already stamped).
[[nodiscard]] Status mark_session_distilled(const CausalStore& store, int64_t session_id);

}  // namespace tarnwick::store

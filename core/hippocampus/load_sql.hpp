// The graph loader's queries, shared with readers that must see the store exactly as the loader
// does: row order decides node order and which edge gives a chunk its tag and starting q-value.
#pragma once

#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::hippocampus::load_sql {

inline constexpr std::string_view kChunks =
    "SELECT id, text, created_at, q_value FROM chunks ORDER BY created_at ASC";
inline constexpr std::string_view kEdges =
    "SELECT id, from_id, to_id, relation, confidence, valid_to, task_tag\n"
    "                 FROM causal_edges ORDER BY event_time ASC";
inline constexpr std::string_view kFacts =
    "SELECT id, key, value, scope, confidence FROM agent_facts WHERE valid_to IS NULL";
inline constexpr std::string_view kMeta =
    "SELECT from_id, to_id, confidence FROM meta_causal_edges WHERE valid_to IS NULL";
inline constexpr std::string_view kCooccurrence =
    "SELECT from_id, to_id, weight FROM cooccurrence_edges";

// Whether the store has a table of this name (the optional link tables may be missing).
[[nodiscard]] Result<bool> table_exists(store::Connection& conn, std::string_view name);

}  // namespace tarnwick::hippocampus::load_sql

// The causal queries of a Memory: cause chains, the intervention query, pattern search, the
// causal directory, the prediction ledger report, invalidation and lesson reconstruction. Each
// runs on the calling thread, returns one finished answer text and never throws; failures come
// back as texts beginning with "❌".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/llm/client.hpp"
#include "core/memory/memory.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {

// Multi-hop chains leading back to outcomes that mention `outcome_description`. Defaults: depth
// 3 (at most 10), floor 0.5 (cut to [0, 1]), 5 chains shown.
std::string trace_cause_chain(Memory& memory, std::string_view outcome_description,
                              std::optional<uint64_t> max_depth = std::nullopt,
                              std::optional<double> min_confidence = std::nullopt,
                              std::optional<uint64_t> limit = std::nullopt);

// What similar past actions led to: forward chains from matching decisions with a verdict per
// chain and a task_tag-stratified summary. Defaults: depth 3 (at most 10), 5 chains shown.
std::string intervention_query(Memory& memory, std::string_view action,
                               std::optional<std::string_view> task_tag = std::nullopt,
                               std::optional<uint64_t> max_depth = std::nullopt,
                               std::optional<uint64_t> limit = std::nullopt);

// Mined cross-task patterns, most confident first (default 10).
std::string search_patterns(Memory& memory, std::optional<std::string_view> query = std::nullopt,
                            std::optional<std::string_view> task_tag = std::nullopt,
                            std::optional<uint64_t> limit = std::nullopt);

// One line per recent decision edge (default 20), for pinning in a system prompt.
std::string causal_directory(Memory& memory, std::optional<uint64_t> limit = std::nullopt);

// Resolved and pending predictions with their accuracy.
std::string prediction_report(Memory& memory);

// Soft-invalidates one causal edge and warns about live decisions it influenced.
std::string invalidate_decision(Memory& memory, int64_t edge_id,
                                std::optional<std::string_view> reason = std::nullopt);
// Soft-invalidates one pattern edge.
std::string invalidate_pattern(Memory& memory, int64_t edge_id,
                               std::optional<std::string_view> reason = std::nullopt);

// The lesson of the causal neighbourhood of a topic, narrated by the chat model when one is
// configured. Defaults: 20 edges, no calibration (at most 10 extra narratives).
std::string reconstruct_lesson(Memory& memory, std::string_view topic,
                               std::optional<uint64_t> max_edges = std::nullopt,
                               std::optional<uint64_t> calibrate = std::nullopt);
// The statement reading the live neighbours of a lesson's seed edges: `edges` seed ids to leave
// out, then `nodes` chunk ids twice, then the limit; most confident first, then by id.
std::string lesson_neighbour_sql(size_t edges, size_t nodes);
// reconstruct_lesson over a store with the chat settings given.
std::string reconstruct_lesson_with_config(const store::CausalStore& store, std::string_view topic,
                                           uint64_t max_edges, uint64_t calibrate,
                                           const std::optional<llm::LlmConfig>& settings);
// One narrative request, waited on from synchronous code.
[[nodiscard]] Result<std::string> reconstruct_narrative_blocking(const llm::LlmConfig& settings,
                                                                 std::string_view topic,
                                                                 std::string_view subgraph_text,
                                                                 float temperature);

}  // namespace tarnwick::memory

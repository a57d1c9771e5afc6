// The one-call search over every memory layer: unified recall, an intent router that drops the
// layer the question does not ask for, rendering at a detail level under an optional token
// budget, and provenance lines. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/rows.hpp"

namespace tarnwick::memory {

class Memory;

enum class QueryIntent { kCausal, kFactual, kListing, kChain, kOther };

// The first cue group found in the lower-cased query decides; temporal cues count as factual.
QueryIntent classify_intent(std::string_view query);

// One fact or edge line of the answer at "l0", "l1" or "l2", with its estimated token cost.
std::pair<std::string, size_t> render_fact_line(uint64_t rank, const store::FactRow& fact,
                                                std::string_view level);
std::pair<std::string, size_t> render_edge_line(uint64_t rank, const store::EdgeRow& edge,
                                                std::string_view level);

// Never fails: invalid options answer with a "❌" text and run no recall.
std::string search_memory(Memory& memory, std::string_view query,
                          std::optional<std::string_view> task_tag = std::nullopt,
                          std::optional<std::string_view> scope = std::nullopt,
                          std::optional<uint64_t> limit = std::nullopt,
                          std::optional<std::string_view> detail_level = std::nullopt,
                          std::optional<size_t> max_tokens = std::nullopt,
                          std::optional<bool> explain = std::nullopt);

}  // namespace tarnwick::memory

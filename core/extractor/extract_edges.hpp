// The rule-based extractor: decision -> outcome causal edges from a parsed session's tool calls,
// by fixed word lists, without a language model. Runs on the caller's thread and keeps nothing
// between calls; every edge is written by its own store call.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/model.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::extractor {

struct ExtractReport {
  uint64_t tool_calls_seen = 0;
  uint64_t decisions = 0;        // calls that reached the write, accepted or not
  uint64_t inserted = 0;         // edges the store accepted
  uint64_t skipped = 0;  // unknown tools; observations without a result, or without a failure
                         // line or the tool's own failure flag
  uint64_t high_confidence = 0;  // decisions not labelled llm_inferred with confidence >= 0.7
  uint64_t llm_inferred = 0;     // decisions labelled llm_inferred
};

// Walks the session's calls in order and writes one edge per decision. Never fails: a refused
// write is logged ("Failed to insert edge: {}") and the walk goes on.
ExtractReport extract_edges(const store::CausalStore& store, const session::ParsedSession& s);

// A string's text; an array's string elements joined by blanks; anything else as compact JSON.
std::string result_text(const nlohmann::json& value);

// Whether the result shows the effect the decision aimed at: a token of 4 bytes or more from
// inside the decision's parentheses occurs in the result, or a tool's own success words do.
bool outcome_confirms(std::string_view decision, std::string_view result);

// Unix seconds of an RFC 3339 date-time (an offset is required), the fraction dropped.
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace tarnwick::extractor

// Records read from the store: causal edges with their chunk texts or their ends, facts, open
// predictions. Plain values that own their texts; copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::store {

// One causal edge with both chunk texts, in the column order of EDGE_COLUMNS.
struct EdgeRow {
  int64_t id = 0;
  std::string from_id;
  std::string decision;
  std::string to_id;
  std::string outcome;
  std::string relation;
  double confidence = 0.0;
  std::optional<std::string> task_tag;
  int64_t event_time = 0;
  std::optional<int64_t> valid_to;
  int64_t access_count = 0;
  std::optional<int64_t> last_accessed_at;
  std::string discovered_by;
  int64_t discovered_at = 0;
  std::optional<std::string> outcome_polarity;
  std::optional<int64_t> superseded_by;
  std::optional<std::string> context_fingerprint;
  std::optional<std::string> context_text;
  std::optional<std::vector<int64_t>> influenced_by;
};

// A causal edge's id and its two chunks: what the caches that follow retirements need of it.
struct EdgeEnds {
  int64_t id = 0;
  std::string from_id;
  std::string to_id;
};

// One fact, read from the eight columns id, key, value, scope, source, confidence, created_at,
// updated_at in that order.
struct FactRow {
  int64_t id = 0;
  std::string key;
  std::string value;
  std::string scope;
  std::string source;
  double confidence = 0.0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// A pending prediction of the ledger.
struct OpenPrediction {
  int64_t id = 0;
  int64_t created_at = 0;
  std::string option_a;
  std::string option_b;
  std::string task_tag;  // empty when none was recorded
  std::string method;
};

}  // namespace tarnwick::store

// Statistical checks over live causal edges (polarity skew per task tag, decisions repeated with
// one unchanging outcome, drift of recent confidence), the review flag they stamp, and the row
// reader of the recall audit trail. Safe from any thread (one pooled connection per call).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/store/polarity.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

struct TaskPolaritySkew {
  std::string task_tag;
  std::vector<int64_t> edge_ids;   // every live edge of the tag, polarized or not
  uint64_t polarized = 0;          // positive + negative
  double dominant_ratio = 0.0;     // max(positive, negative) / polarized
  bool dominant_positive = false;  // a tie counts as positive
};

struct LowVarianceDecision {
  std::string decision_text;
  std::vector<int64_t> edge_ids;  // the live edges of the decision that have a polarity
  uint64_t repetitions = 0;
  Polarity polarity = Polarity::kPositive;  // positive or negative
};

struct ConfidenceDrift {
  int64_t window = 0;
  double recent_average = 0.0;
  double older_average = 0.0;
  double delta = 0.0;  // recent - older
};

struct RecallAuditRow {
  int64_t id = 0;
  int64_t created_at = 0;
  std::string query;
  std::optional<std::string> task_tag;
  std::string server;
  std::string mode;
  nlohmann::json seeds_json;  // null when the stored text is not JSON
  int64_t activated_nodes = 0;
  int64_t max_hop = 0;
  nlohmann::json results_json;  // null when the stored text is not JSON
  double latency_ms = 0.0;
  int64_t result_count = 0;
};

// Overwrites the edge's review flag, valid or not; an unknown id is no error.
[[nodiscard]] Status set_bias_flag(const CausalStore& store, int64_t edge_id,
                                   std::string_view flag);

// Task tags with at least `min_polarized` polarized live edges whose dominant side reaches
// `min_ratio`, highest ratio first.
[[nodiscard]] Result<std::vector<TaskPolaritySkew>> polarity_skew_by_task(const CausalStore& store,
                                                                          uint64_t min_polarized,
                                                                          double min_ratio);

// Decision texts with at least `min_repetitions` polarized live edges, all of one polarity,
// most repeated first.
[[nodiscard]] Result<std::vector<LowVarianceDecision>> low_variance_decisions(
    const CausalStore& store, uint64_t min_repetitions);

// The average confidence of the `window` newest live edges (by id) against all older live edges;
// absent when the window is not positive, no older edge exists or |delta| < min_delta. The
// statements read one snapshot.
[[nodiscard]] Result<std::optional<ConfidenceDrift>> confidence_drift(const CausalStore& store,
                                                                      int64_t window,
                                                                      double min_delta);

// Rows of "SELECT id, created_at, query, task_tag, server, mode, seeds_json, activated_nodes,
// max_hop, results_json, latency_ms, result_count FROM recall_audit ..."; the first row that
// cannot be read fails the whole listing.
[[nodiscard]] Result<std::vector<RecallAuditRow>> collect_recall_audit_rows(Statement& stmt);

}  // namespace tarnwick::store

// The long-horizon drift report of a store: edge counts, a read-only bias snapshot, per-tag
// trends with their alerts, error propagation from invalidated edges and self-reinforcement
// signals. Computing it writes nothing; it runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/pool.hpp"

namespace tarnwick::drift {

struct DriftConfig {
  double polarity_shift = 0.15;
  double confidence_shift = 0.1;
  double volume_ratio = 2.0;
  uint64_t min_bucket_edges = 5;
  double feedback_share = 0.5;
  uint64_t min_feedback_edges = 5;
  uint64_t max_propagation = 10;
  uint32_t window_days = 28;
  uint32_t bucket_days = 7;  // 0 counts as 1
};

struct PolaritySkew {
  std::string task_tag;
  uint64_t polarized = 0;
  double dominant_ratio = 0.0;
  bool dominant_positive = false;
};

struct LowVarianceDecision {
  std::string decision_text;
  uint64_t repetitions = 0;
  bool polarity = false;  // true: the unchanging outcome is positive
};

struct BiasSnapshot {
  std::vector<PolaritySkew> polarity_skew;
  std::vector<LowVarianceDecision> low_variance;
  std::optional<std::string> confidence_drift;
};

struct TrendBucket {
  int64_t from = 0;
  uint64_t edges = 0;
  std::optional<double> pos_ratio;  // absent without positive or negative edges
  double avg_confidence = 0.0;
};

struct TrendSeries {
  std::string task_tag;
  std::vector<TrendBucket> buckets;  // oldest first, empty ones included
};

struct TrendAlert {
  std::string task_tag;
  std::string kind;  // "polarity_shift", "confidence_shift" or "volume_spike"
  std::string detail;
  double magnitude = 0.0;
};

struct PropagationFollower {
  int64_t id = 0;
  std::string decision_text;
  std::string outcome_text;
};

struct PropagationItem {
  int64_t edge_id = 0;
  std::string decision_text;
  std::string outcome_text;
  int64_t invalidated_at = 0;
  std::vector<PropagationFollower> followers;  // ascending id
};

struct ReinforcementSignal {
  std::string kind;  // "low_variance" or "user_feedback_share"
  std::string detail;
};

struct DriftReport {
  int64_t generated_at = 0;
  uint32_t window_days = 0;
  uint64_t edges_total = 0;
  uint64_t edges_valid = 0;
  std::optional<BiasSnapshot> bias;  // absent when a detector failed
  std::vector<TrendSeries> trends;
  std::vector<TrendAlert> trend_alerts;  // largest |magnitude| first
  std::vector<PropagationItem> propagation;
  std::vector<ReinforcementSignal> self_reinforcement;
  std::vector<std::string> section_errors;
};

// Never fails as a whole: a failing section leaves its part empty and adds a line to
// section_errors.
DriftReport compute_report(const store::CausalStore& store, const DriftConfig& config);

}  // namespace tarnwick::drift

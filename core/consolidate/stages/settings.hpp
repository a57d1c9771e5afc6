// The settings of one consolidation cycle and the report its stages fill in turn. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/patterns/mine.hpp"
#include "core/store/audit.hpp"

namespace tarnwick::consolidate::stages {

// Defaults for one cycle. The transfer stage reads similarity_threshold, mining_max_per_node and
// mining_max_total from here, so changing a mining limit also changes how many cross-task links
// are made.
struct ConsolidationSettings {
  double min_diversity = 0.0;
  // The transfer stage keeps a pair only when its token Jaccard similarity is at least this. For
  // example, 13 shared tokens out of 20 distinct ones gives 13 / 20 = 0.65, which just passes.
  double similarity_threshold = 0.65;
  uint64_t mining_min_tokens = 4;
  // The transfer stage also uses this as the cap on accepted links per origin decision. A link
  // counts once for each of its two origins, and pairs that would push either origin past the cap
  // are skipped.
  uint64_t mining_max_per_node = 5;
  // The transfer stage also stops accepting candidates once this many links are counted, whether
  // or not it is a dry run.
  uint64_t mining_max_total = 1000;
  double replay_threshold = 1.0;
  uint32_t access_window_days = 7;
  double q_learning_rate = 0.1;
  double q_discount = 0.9;
  uint64_t supersession_max_pairs = 20;
  bool supersede_mark_only = false;
  double other_source_daily_factor = 0.99;
  uint32_t half_life_user_feedback_hours = 2160;
  uint32_t half_life_llm_inferred_hours = 2160;
  uint32_t half_life_temporal_hours = 168;
  uint32_t half_life_fact_hours = 2160;
  double access_boost = 0.05;
  double access_boost_cap = 0.95;
  double gc_threshold = 0.2;
  double replay_gc_threshold = 0.1;
  double replay_decay_slowdown = 2.0;
  uint32_t gc_min_age_hours = 168;
  uint32_t gc_min_idle_hours = 168;
  double gc_budget_fraction = 0.2;
  uint64_t gc_budget_min = 50;
  bool bias_audit = true;
  uint64_t skew_min_edges = 5;
  double skew_min_share = 0.9;
  uint64_t low_variance_min_repeats = 3;
  uint64_t drift_recent_edges = 20;
  double drift_min_delta = 0.15;
};

// One scored edge of the salience stage.
struct ReactivationEntry {
  std::string decision_text;
  std::vector<std::string> reasons;  // in the order they were added
  int64_t edge_id = 0;
  double salience = 0.0;
};

struct ConsolidationReport {
  double diversity = 0.0;
  bool skipped = false;
  bool dry_run = false;
  std::vector<ReactivationEntry> reactivated;  // at most 20, most salient first
  uint64_t q_updates = 0;
  uint64_t supersessions_retired = 0;
  uint64_t merged = 0;
  patterns::MineReport mining;
  uint64_t decayed = 0;
  uint64_t access_boosted = 0;
  uint64_t gc_invalidated = 0;
  uint64_t gc_deferred = 0;
  uint64_t facts_decayed = 0;
  uint64_t facts_gc = 0;
  uint64_t replay_protected = 0;
  uint64_t transfers = 0;
  std::vector<store::TaskPolaritySkew> polarity_skews;
  std::vector<store::LowVarianceDecision> low_variance;
  std::optional<store::ConfidenceDrift> confidence_drift;
  uint64_t bias_flagged = 0;
};

}  // namespace tarnwick::consolidate::stages

/*
 * Builds a drift report of the causal-edge store, one section after another. compute_report runs
 * edge counts, the bias detectors, time-bucketed trends with alerts, propagation from invalidated
 * edges to the live edges citing them, and self-reinforcement signals. Each section writes into
 * the shared DriftReport. When a section fails, its fields are reset and its error is added to
 * section_errors, and the remaining sections still run. Sections check out their own pooled
 * connections, and reinforcement_section reads report.bias, so it must follow bias_section.
 */
#include "core/drift/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/store/audit.hpp"
#include "core/store/errors.hpp"
#include "core/store/polarity.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::drift {
namespace {

constexpr int64_t kDay = 86400;

enum class OutcomeClass : uint8_t { kPositive, kNegative, kNeither };

// A stored polarity decides on its own: any stored text other than "positive" or "negative" is
// kNeither without inference. Only a missing value falls back to inferring from the outcome text.
OutcomeClass class_of(const std::optional<std::string>& stored, std::string_view outcome) {
  if (stored) {
    if (*stored == "positive") return OutcomeClass::kPositive;
    if (*stored == "negative") return OutcomeClass::kNegative;
    return OutcomeClass::kNeither;
  }
  switch (store::infer_outcome_polarity(outcome)) {
    case store::Polarity::kPositive:
      return OutcomeClass::kPositive;
    case store::Polarity::kNegative:
      return OutcomeClass::kNegative;
    default:
      return OutcomeClass::kNeither;
  }
}

Result<int64_t> count(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  // Returns 0 when the query produces no row.
  if (!row) return int64_t{0};
  return stmt->get_int64(0);
}

Status edge_counts(const store::CausalStore& store, DriftReport& report) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(int64_t total, count(*conn, "SELECT COUNT(*) FROM causal_edges"));
  TW_ASSIGN_OR_RETURN(int64_t valid,
                      count(*conn, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL"));
  // Negative counts are clamped to 0 before the unsigned cast.
  report.edges_total = static_cast<uint64_t>(std::max<int64_t>(total, 0));
  report.edges_valid = static_cast<uint64_t>(std::max<int64_t>(valid, 0));
  return ok_status();
}

// All three detectors run even if one fails, and each failure adds its own message. report.bias is
// set only when all three succeed, so a partial snapshot is never published.
void bias_section(const store::CausalStore& store, DriftReport& report) {
  auto skews = store::polarity_skew_by_task(store, 5, 0.9);
  auto repeats = store::low_variance_decisions(store, 3);
  auto drift = store::confidence_drift(store, 20, 0.15);
  if (!skews.ok()) report.section_errors.push_back("bias detectors: " + skews.error().message());
  if (!repeats.ok()) {
    report.section_errors.push_back("bias detectors: " + repeats.error().message());
  }
  if (!drift.ok()) report.section_errors.push_back("bias detectors: " + drift.error().message());
  if (!skews.ok() || !repeats.ok() || !drift.ok()) return;
  BiasSnapshot bias;
  for (const auto& s : *skews) {
    bias.polarity_skew.push_back({s.task_tag, s.polarized, s.dominant_ratio, s.dominant_positive});
  }
  for (const auto& r : *repeats) {
    bias.low_variance.push_back(
        {r.decision_text, r.repetitions, r.polarity == store::Polarity::kPositive});
  }
  // The detector result holds an optional drift; the sentence is written only when a drift was
  // found. For example, recent 0.72 against older 0.55 reports a delta of 0.17.
  if (*drift) {
    const auto& d = **drift;
    bias.confidence_drift = fmt::format(
        "recent {} mean confidence {} vs historical {} (delta {})", d.window,
        numfmt::fixed(d.recent_average, 2), numfmt::fixed(d.older_average, 2),
        numfmt::signed_fixed(d.recent_average - d.older_average, 2));
  }
  report.bias = std::move(bias);
}

struct TrendRow {
  int64_t event_time = 0;
  double confidence = 0.0;
  OutcomeClass outcome = OutcomeClass::kNeither;
};

struct BucketTally {
  uint64_t edges = 0;
  uint64_t positive = 0;
  uint64_t negative = 0;
  double confidence_sum = 0.0;
};

// A ratio becomes a percentage with no decimals; 0.25 gives "25".
std::string pct(double ratio) { return numfmt::fixed(ratio * 100.0, 0); }

// Compares each bucket with the one before it. The polarity alert needs both ratios present and
// both buckets to have at least min_bucket_edges. Confidence and volume alerts need only the edge
// minimum. Example: 4 edges then 8 with volume_ratio 2 raises volume_spike with magnitude 2.0.
void alerts_for(const TrendSeries& series, const DriftConfig& config,
                std::vector<TrendAlert>& out) {
  for (size_t k = 1; k < series.buckets.size(); ++k) {
    const TrendBucket& b0 = series.buckets[k - 1];
    const TrendBucket& b1 = series.buckets[k];
    const bool enough = b0.edges >= config.min_bucket_edges && b1.edges >= config.min_bucket_edges;
    if (b0.pos_ratio && b1.pos_ratio && enough &&
        std::fabs(*b1.pos_ratio - *b0.pos_ratio) >= config.polarity_shift) {
      out.push_back({series.task_tag, "polarity_shift",
                     fmt::format("positive share {}% → {}% week-over-week", pct(*b0.pos_ratio),
                                 pct(*b1.pos_ratio)),
                     *b1.pos_ratio - *b0.pos_ratio});
    }
    // The polarity test already included enough, so this skip applies only to the confidence and
    // volume tests.
    if (!enough) continue;
    if (std::fabs(b1.avg_confidence - b0.avg_confidence) >= config.confidence_shift) {
      out.push_back({series.task_tag, "confidence_shift",
                     fmt::format("mean confidence {} → {} week-over-week",
                                 numfmt::fixed(b0.avg_confidence, 2),
                                 numfmt::fixed(b1.avg_confidence, 2)),
                     b1.avg_confidence - b0.avg_confidence});
    }
    // A zero previous count is skipped, which also keeps the ratio below from dividing by zero.
    if (b0.edges != 0 && static_cast<double>(b1.edges) >=
                             config.volume_ratio * static_cast<double>(b0.edges)) {
      out.push_back({series.task_tag, "volume_spike",
                     fmt::format("new-edge rate {} → {} per week", b0.edges, b1.edges),
                     static_cast<double>(b1.edges) / static_cast<double>(b0.edges)});
    }
  }
}

Status trend_section(const store::CausalStore& store, const DriftConfig& config,
                     DriftReport& report) {
  std::map<std::string, std::vector<TrendRow>> by_tag;  // byte order of the tag
  std::unordered_map<std::string, OutcomeClass> inferred;
  int64_t since = 0;
  {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    TW_ASSIGN_OR_RETURN(
        auto newest_stmt,
        conn->prepare("SELECT MAX(event_time) FROM causal_edges WHERE valid_to IS NULL"));
    TW_ASSIGN_OR_RETURN(bool has_row, newest_stmt->step());
    // With no live edges there is nothing to bucket; this is success with no trends.
    if (!has_row || newest_stmt->is_null(0)) return ok_status();
    TW_ASSIGN_OR_RETURN(int64_t newest, newest_stmt->get_int64(0));
    // The window ends at the newest live edge's event_time, not the current clock, so an idle
    // store still shows its last weeks of activity.
    since = newest - static_cast<int64_t>(config.window_days) * kDay;
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn->prepare("SELECT ce.task_tag, ce.event_time, ce.confidence, ce.outcome_polarity, "
                      "ct.text FROM causal_edges ce JOIN chunks ct ON ct.id = ce.to_id "
                      "WHERE ce.valid_to IS NULL AND ce.task_tag IS NOT NULL "
                      "AND ce.event_time >= ?1"));
    stmt->bind(1, since);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(std::string tag, stmt->get_text(0));
      TW_ASSIGN_OR_RETURN(int64_t event_time, stmt->get_int64(1));
      TW_ASSIGN_OR_RETURN(double confidence, stmt->get_double(2));
      TW_ASSIGN_OR_RETURN(auto polarity, stmt->get_opt_text(3));
      TW_ASSIGN_OR_RETURN(std::string outcome, stmt->get_text(4));
      OutcomeClass cls;
      if (polarity) {
        cls = class_of(polarity, outcome);
      } else {
        // Outcome texts repeat across edges; classify each distinct text once.
        auto [it, added] = inferred.try_emplace(std::move(outcome), OutcomeClass::kNeither);
        // Looked up through the map's own key, because outcome was moved into it.
        if (added) it->second = class_of(std::nullopt, it->first);
        cls = it->second;
      }
      by_tag[std::move(tag)].push_back({event_time, confidence, cls});
    }
  }
  // A bucket_days of 0 is treated as one day.
  const int64_t bucket_len = static_cast<int64_t>(std::max<uint32_t>(config.bucket_days, 1)) * kDay;
  const int64_t window = static_cast<int64_t>(config.window_days) * kDay;
  // Ceiling division: a 30-day window with 7-day buckets gives n = 5, and the last bucket runs
  // past the window's end.
  const int64_t n = (window + bucket_len - 1) / bucket_len;
  // window_days 0 makes n zero, so no series is built even though the query returned rows.
  if (n == 0) return ok_status();
  for (const auto& [tag, rows] : by_tag) {
    std::vector<BucketTally> tallies(static_cast<size_t>(n));
    for (const TrendRow& r : rows) {
      // Rows satisfy event_time >= since, so the index is never negative. The min clamps an edge
      // at the newest time when the window is an exact multiple of the bucket length: 28 days / 7
      // gives index 4, stored in bucket 3.
      const int64_t index = std::min((r.event_time - since) / bucket_len, n - 1);
      BucketTally& t = tallies[static_cast<size_t>(index)];
      ++t.edges;
      t.confidence_sum += r.confidence;
      if (r.outcome == OutcomeClass::kPositive) ++t.positive;
      if (r.outcome == OutcomeClass::kNegative) ++t.negative;
    }
    TrendSeries series;
    series.task_tag = tag;
    for (int64_t i = 0; i < n; ++i) {
      const BucketTally& t = tallies[static_cast<size_t>(i)];
      TrendBucket b;
      b.from = since + i * bucket_len;
      b.edges = t.edges;
      // The share counts only polarized edges; kNeither edges add to edges but not to the ratio,
      // and the ratio stays unset when none are polarized.
      if (t.positive + t.negative > 0) {
        b.pos_ratio =
            static_cast<double>(t.positive) / static_cast<double>(t.positive + t.negative);
      }
      // An empty bucket reports confidence 0.
      b.avg_confidence = t.edges == 0 ? 0.0 : t.confidence_sum / static_cast<double>(t.edges);
      series.buckets.push_back(b);
    }
    alerts_for(series, config, report.trend_alerts);
    report.trends.push_back(std::move(series));
  }
  // Sorts the alerts by size of change, largest first; the stable sort keeps tag order, then
  // bucket order, for equal magnitudes.
  std::stable_sort(report.trend_alerts.begin(), report.trend_alerts.end(),
                   [](const TrendAlert& a, const TrendAlert& b) {
                     return std::fabs(a.magnitude) > std::fabs(b.magnitude);
                   });
  return ok_status();
}

// The id a json_each row of an influence list names, when it names one.
std::optional<int64_t> cited_id(store::Statement& stmt) {
  // Accepts integer ids, and real ids only when they are whole numbers below about 9.2e18 in
  // magnitude, which keeps the cast within int64.
  const std::string_view type = stmt.text_view_at(0);
  if (type == "integer") return stmt.int64_at(1);
  if (type == "real") {
    const double v = stmt.double_at(1);
    if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// Invalidated edges still cited by live edges. The influence lists are read in one pass, not
// once per invalidated edge.
Status propagation_section(const store::CausalStore& store, const DriftConfig& config,
                           DriftReport& report) {
  std::vector<PropagationItem> items;
  // Maps an invalidated edge's id to its index in items, so each cited id is found without a scan.
  std::unordered_map<int64_t, size_t> item_of;
  {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn->prepare("SELECT ce.id, cf.text, ct.text, ce.valid_to FROM causal_edges ce "
                      "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                      "WHERE ce.valid_to IS NOT NULL"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      PropagationItem item;
      TW_ASSIGN_OR_RETURN(item.edge_id, stmt->get_int64(0));
      TW_ASSIGN_OR_RETURN(item.decision_text, stmt->get_text(1));
      TW_ASSIGN_OR_RETURN(item.outcome_text, stmt->get_text(2));
      TW_ASSIGN_OR_RETURN(item.invalidated_at, stmt->get_int64(3));
      item_of.emplace(item.edge_id, items.size());
      items.push_back(std::move(item));
    }
  }
  // With no invalidated edges, the influence lists are not read.
  if (items.empty()) return ok_status();
  {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    // Malformed lists are passed over, as the single-edge lookup does.
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn->prepare("SELECT je.type, je.value, ce.id, cf.text, ct.text FROM causal_edges ce "
                      "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                      "JOIN json_each(CASE WHEN json_valid(ce.influenced_by) "
                      "THEN ce.influenced_by END) je "
                      "WHERE ce.valid_to IS NULL AND ce.influenced_by IS NOT NULL "
                      "ORDER BY ce.id"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      const auto cited = cited_id(*stmt);
      // Entries that are not numbers, or that do not name an invalidated edge, add no follower.
      if (!cited) continue;
      auto it = item_of.find(*cited);
      if (it == item_of.end()) continue;
      PropagationFollower f;
      TW_ASSIGN_OR_RETURN(f.id, stmt->get_int64(2));
      TW_ASSIGN_OR_RETURN(f.decision_text, stmt->get_text(3));
      TW_ASSIGN_OR_RETURN(f.outcome_text, stmt->get_text(4));
      // Followers arrive in ascending live-edge id order. A live edge that lists an id twice
      // becomes its follower twice.
      items[it->second].followers.push_back(std::move(f));
    }
  }
  // Invalidated edges that no live edge cites are dropped before ranking.
  std::erase_if(items, [](const PropagationItem& item) { return item.followers.empty(); });
  std::stable_sort(items.begin(), items.end(),
                   [](const PropagationItem& a, const PropagationItem& b) {
                     return a.followers.size() > b.followers.size();
                   });
  // Keeps the most-cited edges; a max_propagation of 0 empties the list.
  if (items.size() > config.max_propagation) items.resize(config.max_propagation);
  report.propagation = std::move(items);
  return ok_status();
}

Status reinforcement_section(const store::CausalStore& store, const DriftConfig& config,
                             DriftReport& report) {
  std::vector<ReinforcementSignal> signals;
  // If bias_section failed, report.bias is unset and no low_variance signals are produced.
  if (report.bias) {
    for (const auto& lv : report.bias->low_variance) {
      signals.push_back(
          {"low_variance", fmt::format("\"{}\" recorded {}× with unchanging {} outcome",
                                       lv.decision_text, lv.repetitions,
                                       lv.polarity ? "positive" : "negative")});
    }
  }
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT task_tag, COUNT(*), SUM(discovered_by = 'user_feedback') FROM "
                    "causal_edges WHERE valid_to IS NULL AND task_tag IS NOT NULL GROUP BY "
                    "task_tag"));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(std::string tag, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(int64_t total, stmt->get_int64(1));
    TW_ASSIGN_OR_RETURN(int64_t feedback, stmt->get_int64(2));
    // The total == 0 test, together with the minimum, keeps the share below from dividing by zero.
    if (total < 0 || static_cast<uint64_t>(total) < config.min_feedback_edges || total == 0) {
      continue;
    }
    const double share = static_cast<double>(feedback) / static_cast<double>(total);
    // Example: 6 feedback edges out of 10 give share 0.6, reported as 60% when feedback_share is
    // at most 0.6.
    if (share < config.feedback_share) continue;
    signals.push_back({"user_feedback_share",
                       fmt::format("[{}] {}/{} edges self-confirmed (user_feedback {}%)", tag,
                                   feedback, total, numfmt::fixed(share * 100.0, 0))});
  }
  report.self_reinforcement = std::move(signals);
  return ok_status();
}

}  // namespace

DriftReport compute_report(const store::CausalStore& store, const DriftConfig& config) {
  DriftReport report;
  // generated_at comes from the clock, while the trend window is anchored to the newest edge.
  report.generated_at = clock::now_unix();
  report.window_days = config.window_days;
  if (auto st = edge_counts(store, report); !st.ok()) {
    report.edges_total = 0;
    report.edges_valid = 0;
    report.section_errors.push_back("edge counts: " + st.error().message());
  }
  bias_section(store, report);
  if (auto st = trend_section(store, config, report); !st.ok()) {
    // Both lists are cleared so that nothing half-built from this section is left in the report.
    report.trends.clear();
    report.trend_alerts.clear();
    report.section_errors.push_back("trends: " + st.error().message());
  }
  if (auto st = propagation_section(store, config, report); !st.ok()) {
    report.propagation.clear();
    report.section_errors.push_back("propagation: " + st.error().message());
  }
  if (auto st = reinforcement_section(store, config, report); !st.ok()) {
    report.self_reinforcement.clear();
    report.section_errors.push_back("reinforcement: " + st.error().message());
  }
  return report;
}

}  // namespace tarnwick::drift

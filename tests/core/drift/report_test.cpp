/*
 * Tests compute_report over causal edges seeded through SeededStore. The report covers bias
 * detectors, weekly trend buckets per task tag with alerts, propagation from invalidated edges to
 * the live edges that cite them, and self-reinforcement from each tag's share of
 * feedback-discovered edges. Times are measured back from the newest edge, and the default window
 * is the 28 days before it, split into 7-day buckets. A section that fails adds a message to
 * section_errors while the other sections still run.
 */
#include "core/drift/report.hpp"

#include <gtest/gtest.h>

#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::drift {
namespace {

using consolidate::testing::EdgeSpec;

constexpr int64_t kDay = 86400;
constexpr int64_t kNewest = 100 * kDay;
// The test expects the default window to start exactly here, since the first bucket's from equals
// kSince.
constexpr int64_t kSince = kNewest - 28 * kDay;

class DriftTest : public consolidate::testing::SeededStore {
 protected:
  // Adds one edge with a fresh 'zd' name, the given tag, time, polarity and confidence, and
  // returns the new edge id.
  int64_t tagged(const std::string& tag, int64_t at, const std::string& polarity, double conf) {
    EdgeSpec e{"zd" + std::to_string(++n_), "done", tag, at, conf};
    e.polarity = polarity;
    return edge(e);
  }
  // Counter that keeps edge names unique. The cite lambda below uses it too.
  int n_ = 0;
};

TEST_F(DriftTest, EmptyStore) {
  const DriftReport r = compute_report(store(), {});
  // On an empty store the bias snapshot is still present but empty, and no section reports an
  // error.
  EXPECT_EQ(r.edges_total, 0u);
  ASSERT_TRUE(r.bias);
  EXPECT_TRUE(r.bias->polarity_skew.empty());
  EXPECT_FALSE(r.bias->confidence_drift);
  EXPECT_TRUE(r.trends.empty());
  EXPECT_TRUE(r.propagation.empty());
  EXPECT_TRUE(r.self_reinforcement.empty());
  EXPECT_TRUE(r.section_errors.empty());
}

TEST_F(DriftTest, BucketsAndAlertsByMagnitude) {
  // Bucket 0: 5 edges, 4 of 5 positive, the first exactly at the window's start.
  for (int i = 0; i < 5; ++i) tagged("t", kSince + i, i < 4 ? "positive" : "negative", 0.5);
  // Bucket 1: 10 edges, 6 of 10 positive (a volume spike of 2.0 and a shift of -0.2).
  for (int i = 0; i < 10; ++i) tagged("t", kSince + 8 * kDay, i < 6 ? "positive" : "negative", 0.5);
  // Bucket 2: 10 edges, same share, mean confidence up by 0.15.
  for (int i = 0; i < 10; ++i) tagged("t", kSince + 15 * kDay, i < 6 ? "positive" : "negative", 0.65);
  // Bucket 3: one edge at exactly the newest time; too few for any alert.
  tagged("t", kNewest, "positive", 0.5);
  // Outcomes that are neither: no share, yet counted.
  for (int i = 0; i < 3; ++i) tagged("m", kSince + 8 * kDay, "mixed", 0.9);
  // Before the window, and without a tag: not in any series.
  tagged("t", kSince - 1, "positive", 0.5);
  // An edge with no tag, placed just before the newest time.
  edge({"zuntagged", "done", std::nullopt, kNewest - 10});

  const DriftReport r = compute_report(store(), {});
  // Trends are ordered by tag, so "m" comes before "t".
  ASSERT_EQ(r.trends.size(), 2u);
  EXPECT_EQ(r.trends[0].task_tag, "m");
  const auto& t = r.trends[1].buckets;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].from, kSince);
  // The edge at kNewest, 28 days after kSince, falls into the bucket that starts at 21 days, so
  // the window end belongs to the last bucket.
  EXPECT_EQ(t[3].from, kSince + 21 * kDay);
  EXPECT_EQ(t[0].edges, 5u);
  EXPECT_EQ(t[1].edges, 10u);
  EXPECT_EQ(t[3].edges, 1u);
  EXPECT_DOUBLE_EQ(*t[0].pos_ratio, 0.8);
  // "m" has only mixed outcomes, so it has no positive share. Its empty first bucket reports a
  // mean confidence of 0.
  EXPECT_FALSE(r.trends[0].buckets[1].pos_ratio);
  EXPECT_EQ(r.trends[0].buckets[0].avg_confidence, 0.0);

  // Volume goes from 5 to 10, a ratio of 2.0, and the positive share goes from 0.8 to 0.6 between
  // buckets 0 and 1. Mean confidence goes from 0.50 to 0.65 between buckets 1 and 2.
  ASSERT_EQ(r.trend_alerts.size(), 3u);
  EXPECT_EQ(r.trend_alerts[0].kind, "volume_spike");
  EXPECT_EQ(r.trend_alerts[0].detail, "new-edge rate 5 → 10 per week");
  EXPECT_EQ(r.trend_alerts[0].magnitude, 2.0);
  EXPECT_EQ(r.trend_alerts[1].kind, "polarity_shift");
  EXPECT_EQ(r.trend_alerts[1].detail, "positive share 80% → 60% week-over-week");
  EXPECT_NEAR(r.trend_alerts[1].magnitude, -0.2, 1e-12);
  EXPECT_EQ(r.trend_alerts[2].kind, "confidence_shift");
  EXPECT_EQ(r.trend_alerts[2].detail, "mean confidence 0.50 → 0.65 week-over-week");

  // A window that is not a multiple of the bucket gets a short last bucket.
  DriftConfig thirty;
  thirty.window_days = 30;
  // 30 days make four full weeks plus a 2-day bucket, five in all.
  EXPECT_EQ(compute_report(store(), thirty).trends[1].buckets.size(), 5u);
  DriftConfig none;
  // A zero-day window gives no trends, and it is not treated as an error.
  none.window_days = 0;
  const DriftReport zero = compute_report(store(), none);
  EXPECT_TRUE(zero.trends.empty());
  EXPECT_TRUE(zero.section_errors.empty());
}

TEST_F(DriftTest, VolumeSpikeNeedsEnoughEdgesAndTheRatio) {
  struct Case {
    int before, after;
    bool spike;
  };
  // 4 → 40 has too few edges before the change, 5 → 10 reaches a ratio of 2.0, and 5 → 9 reaches
  // only 1.8. In this test only the middle case alerts.
  for (const Case c : {Case{4, 40, false}, Case{5, 10, true}, Case{5, 9, false}}) {
    SCOPED_TRACE(std::to_string(c.before) + " → " + std::to_string(c.after));
    // Clears the edges between cases so that their counts do not add up.
    exec("DELETE FROM causal_edges");
    for (int i = 0; i < c.before; ++i) tagged("t", kSince, "mixed", 0.5);
    for (int i = 0; i < c.after; ++i) tagged("t", kSince + 8 * kDay, "mixed", 0.5);
    // Sets the newest edge time, which places the window so that both groups fall inside it.
    tagged("t", kNewest, "mixed", 0.5);
    EXPECT_EQ(compute_report(store(), {}).trend_alerts.size(), c.spike ? 1u : 0u);
  }
}

TEST_F(DriftTest, PropagationInOnePassAndFeedbackShare) {
  EdgeSpec dead{"zdead1", "bad"};
  // A valid_to value marks these edges as invalidated, at time 50.
  dead.valid_to = 50;
  const int64_t d1 = edge(dead);
  dead.decision = "zdead2";
  const int64_t d2 = edge(dead);
  dead.decision = "zdead3";
  const int64_t d3 = edge(dead);
  // Adds an edge whose influenced_by holds the given JSON text. With live false, the edge gets a
  // valid_to and counts as retired.
  auto cite = [&](const std::string& json, bool live = true) {
    EdgeSpec e{"zf" + std::to_string(++n_), "done"};
    e.influenced_by = json;
    if (!live) e.valid_to = 60;
    return edge(e);
  };
  const int64_t f1 = cite(fmt::format("[{}]", d2));
  const int64_t f2 = cite(fmt::format("[{}, {}]", d1, d2));
  // Text that is not JSON is skipped without a section error, as the empty error list shows.
  cite("not json");
  cite(fmt::format("[{}]", d3), false);  // only a retired edge cites d3
  const DriftReport r = compute_report(store(), {});
  ASSERT_TRUE(r.section_errors.empty()) << r.section_errors[0];
  ASSERT_EQ(r.propagation.size(), 2u);
  // d2 has two live followers and comes before d1, which has one. d3 is absent because only a
  // retired edge cites it.
  EXPECT_EQ(r.propagation[0].edge_id, d2);
  ASSERT_EQ(r.propagation[0].followers.size(), 2u);
  EXPECT_EQ(r.propagation[0].followers[0].id, f1);
  EXPECT_EQ(r.propagation[0].followers[1].id, f2);
  EXPECT_EQ(r.propagation[0].invalidated_at, 50);
  EXPECT_EQ(r.propagation[1].edge_id, d1);
  DriftConfig one;
  // max_propagation caps the number of propagation entries.
  one.max_propagation = 1;
  EXPECT_EQ(compute_report(store(), one).propagation.size(), 1u);

  for (int i = 0; i < 5; ++i) {
    // Tag "fb" has 3 of 5 edges from user_feedback, 60%, and is listed. The 4 edges of tag "few"
    // are all feedback but are not listed.
    EdgeSpec e{"zfb" + std::to_string(i), "done", "fb"};
    e.discovered_by = i < 3 ? "user_feedback" : "rule";
    edge(e);
  }
  for (int i = 0; i < 4; ++i) {
    EdgeSpec e{"zfc" + std::to_string(i), "done", "few"};
    e.discovered_by = "user_feedback";
    edge(e);
  }
  const DriftReport fb = compute_report(store(), {});
  ASSERT_EQ(fb.self_reinforcement.size(), 1u);
  EXPECT_EQ(fb.self_reinforcement[0].detail, "[fb] 3/5 edges self-confirmed (user_feedback 60%)");
}

TEST_F(DriftTest, FailingSectionsAreListedAndTheRestStillRuns) {
  // Three identical edges under one tag trigger the low-variance self-reinforcement signal.
  for (int i = 0; i < 3; ++i) edge({"zsame", "build failed", "t"});
  ASSERT_EQ(compute_report(store(), {}).self_reinforcement.size(), 1u);  // the low-variance one
  // Without the chunks table, the bias detectors report two errors, then trends and propagation
  // one each. The edge total is still computed.
  exec("PRAGMA foreign_keys=OFF; DROP TABLE chunks;");
  const DriftReport r = compute_report(store(), {});
  EXPECT_EQ(r.edges_total, 3u);
  EXPECT_FALSE(r.bias);
  ASSERT_EQ(r.section_errors.size(), 4u);
  EXPECT_EQ(r.section_errors[0].rfind("bias detectors: ", 0), 0u);
  EXPECT_EQ(r.section_errors[1].rfind("bias detectors: ", 0), 0u);
  EXPECT_EQ(r.section_errors[2].rfind("trends: ", 0), 0u);
  EXPECT_EQ(r.section_errors[3].rfind("propagation: ", 0), 0u);
  // Without the bias snapshot the low-variance signal is gone too.
  EXPECT_TRUE(r.self_reinforcement.empty());
}

}  // namespace
}  // namespace tarnwick::drift

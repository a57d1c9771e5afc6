/*
 * Tests decay_confidences on causal edges and agent facts at the fixed clock kNow, with the replay
 * set naming protected edge ids. A pass lowers confidence by age and source, lifts accessed edges,
 * and retires weak, old, unaccessed rows by setting valid_to, within a per-pass budget. The report
 * counts each effect. A dry run only counts, and stamp_last_accessed run afterwards touches only
 * live edges.
 */
#include "core/store/decay.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::store {
namespace {

using consolidate::stages::ConsolidationReport;
using consolidate::stages::ConsolidationSettings;
using consolidate::testing::EdgeSpec;

constexpr int64_t kNow = 10'000'000;
constexpr int64_t kHour = 3600;
constexpr int64_t kDaySecs = 86400;

class DecayTest : public consolidate::testing::SeededStore {
 protected:
  // Runs one pass with default settings at kNow and returns its report, failing the test on an
  // error status.
  ConsolidationReport decay(const ReplaySet& replay = {}, bool dry_run = false) {
    ConsolidationReport report;
    auto st = decay_confidences(store(), ConsolidationSettings{}, dry_run, kNow, replay, report);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return report;
  }
  // Each call gives the edge a fresh name (zd1, zd2 and so on), discovered age seconds before
  // kNow.
  EdgeSpec aged(const std::string& by, int64_t age, double confidence) {
    EdgeSpec e{"zd" + std::to_string(++n_)};
    e.discovered_by = by;
    e.discovered_at = kNow - age;
    e.confidence = confidence;
    return e;
  }
  int n_ = 0;
};

TEST_F(DecayTest, OneEdgeAtATime) {
  struct Case {
    const char* name;
    EdgeSpec edge;
    bool is_protected;
    double confidence;  // expected afterwards
    bool retired;
    uint64_t decayed, boosted;
  };
  auto accessed = [](EdgeSpec e, int64_t ago) {
    e.last_accessed_at = kNow - ago;
    return e;
  };
  // Temporal edges halve every 168 hours, so 0.8 becomes 0.4. Rule edges keep 0.99 per day: 0.8
  // over ten days is 0.8·0.99^10. user_feedback halves every 2160 hours and is never retired. An
  // access adds 0.05 up to a cap of 0.95, and a twelve-hour-old edge does not decay.
  const Case cases[] = {
      {"temporal at one half-life", aged("temporal", 168 * kHour, 0.8), false, 0.4, false, 1, 0},
      {"protected ages at half speed", aged("temporal", 168 * kHour, 0.8), true,
       0.8 * std::exp2(-0.5), false, 1, 0},
      {"other sources lose 1% a day", aged("rule", 10 * kDaySecs, 0.8), false,
       0.8 * std::pow(0.99, 10), false, 1, 0},
      {"twelve hours old is left alone", aged("temporal", 12 * kHour, 0.8), false, 0.8, false, 0,
       0},
      {"young but accessed is only boosted", accessed(aged("temporal", 12 * kHour, 0.8), 3600),
       false, 0.85, false, 0, 1},
      {"the boost stops at the cap", accessed(aged("rule", 12 * kHour, 0.93), 2 * kDaySecs), false,
       0.95, false, 0, 1},
      {"a confidence above the cap is lowered to it",
       accessed(aged("rule", 12 * kHour, 0.97), 2 * kDaySecs), false, 0.95, false, 0, 1},
      {"weak, old and never accessed is collected", aged("rule", 200 * kHour, 0.15), false,
       0.15 * std::pow(0.99, 200.0 / 24), true, 1, 0},
      {"protected 0.15 stays above the lenient threshold", aged("rule", 12 * kHour, 0.15), true,
       0.15, false, 0, 0},
      {"user feedback is never collected", aged("user_feedback", 400 * kHour, 0.01), false,
       0.01 * std::exp2(-400.0 / 2160), false, 1, 0},
      {"idle exactly seven days: boosted and still collectable",
       accessed(aged("rule", 12 * kHour, 0.1), 7 * kDaySecs), false, 0.15, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty edge table, so the single-row queries below read that case's
    // edge.
    exec("DELETE FROM causal_edges");
    const int64_t id = edge(c.edge);
    // Naming the edge in the replay set protects it: it decays at half speed and is judged against
    // a more lenient retirement threshold.
    const ReplaySet replay = c.is_protected ? ReplaySet{id} : ReplaySet{};
    const ConsolidationReport r = decay(replay);
    EXPECT_NEAR(real("SELECT confidence FROM causal_edges"), c.confidence, 1e-9);
    EXPECT_EQ(scalar("SELECT valid_to IS NOT NULL FROM causal_edges"), c.retired ? 1 : 0);
    EXPECT_EQ(r.decayed, c.decayed);
    EXPECT_EQ(r.access_boosted, c.boosted);
    EXPECT_EQ(r.gc_invalidated, c.retired ? 1u : 0u);
  }
}

TEST_F(DecayTest, IdleSevenDaysButYoungIsNotCollected) {
  // Boosted to 0.15 (below 0.2) and idle long enough, but younger than the minimum age.
  EdgeSpec e = aged("rule", 12 * kHour, 0.1);
  e.last_accessed_at = kNow - 7 * kDaySecs;
  edge(e);
  // Boosted to 0.15 and idle seven days, the edge is still only twelve hours old and stays; the
  // same edge at 168 hours is retired.
  EXPECT_EQ(decay().gc_invalidated, 0u);
  exec("DELETE FROM causal_edges");
  e = aged("rule", 168 * kHour, 0.1);
  e.last_accessed_at = kNow - 7 * kDaySecs;
  edge(e);
  EXPECT_EQ(decay().gc_invalidated, 1u);
}

TEST_F(DecayTest, BudgetCollectsTheWeakestAndDefersTheRest) {
  for (int i = 0; i < 1000; ++i) {
    // 300 weak candidates with rising confidence, 700 strong edges.
    edge(aged("rule", 200 * kHour, i < 300 ? 0.01 + i * 0.0005 : 0.9));
  }
  const ConsolidationReport r = decay();
  // 1000 edges give a budget of 200, a fifth of them. Of the 300 weak candidates, the 200 weakest
  // (ids 1 to 200) are retired and 100 wait for a later pass, while every edge still decays.
  EXPECT_EQ(r.gc_invalidated, 200u);
  EXPECT_EQ(r.gc_deferred, 100u);
  EXPECT_EQ(r.decayed, 1000u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"), 200);
  EXPECT_EQ(scalar("SELECT MAX(id) FROM causal_edges WHERE valid_to IS NOT NULL"), 200);
  // The deferred ones keep their decayed confidence.
  const double factor = std::pow(0.99, 200.0 / 24);
  // Id 300 (i = 299) is the strongest deferred candidate, keeping 0.1595 times the 200-hour
  // factor.
  EXPECT_NEAR(real("SELECT confidence FROM causal_edges WHERE id = 300"),
              (0.01 + 299 * 0.0005) * factor, 1e-9);

  exec("DELETE FROM causal_edges");
  // With 100 edges a fifth would be 20, but the budget does not fall below 50.
  for (int i = 0; i < 100; ++i) edge(aged("rule", 200 * kHour, 0.05));
  const ConsolidationReport small = decay();
  EXPECT_EQ(small.gc_invalidated, 50u);  // the minimum budget, not a fifth
  EXPECT_EQ(small.gc_deferred, 50u);
}

TEST_F(DecayTest, FactsDecayAndCollect) {
  // Ten-day-old facts decay with a 2160-hour half-life, so 240 hours takes 0.5 to
  // 0.5·2^(-240/2160). The 0.1 fact falls low enough to be retired with valid_to set to kNow, and
  // the hour-old fact is neither decayed nor retired.
  const int64_t kept = fact("k", "v", 0.5, kNow - 10 * kDaySecs);
  const int64_t weak = fact("k2", "v", 0.1, kNow - 10 * kDaySecs);
  const int64_t young = fact("k3", "v", 0.1, kNow - 3600);
  const ConsolidationReport r = decay();
  EXPECT_EQ(r.facts_decayed, 2u);
  EXPECT_EQ(r.facts_gc, 1u);
  EXPECT_NEAR(real(fmt::format("SELECT confidence FROM agent_facts WHERE id = {}", kept)),
              0.5 * std::exp2(-240.0 / 2160), 1e-9);
  EXPECT_EQ(scalar(fmt::format("SELECT valid_to FROM agent_facts WHERE id = {}", weak)), kNow);
  EXPECT_EQ(scalar(fmt::format("SELECT valid_to IS NULL FROM agent_facts WHERE id = {}", young)),
            1);
}

TEST_F(DecayTest, DryRunCountsAndChangesNothingAndStampIsLast) {
  const int64_t a = edge(aged("rule", 200 * kHour, 0.1));
  const int64_t b = edge(aged("temporal", 200 * kHour, 0.8));
  fact("k", "v", 0.1, kNow - 10 * kDaySecs);
  const std::string before = dump();
  // b is protected; edge a and the weak fact are counted as retirements, yet nothing is written.
  const ConsolidationReport r = decay({b}, true);
  EXPECT_EQ(r.decayed, 2u);
  EXPECT_EQ(r.gc_invalidated, 1u);
  EXPECT_EQ(r.facts_gc, 1u);
  // In dry-run mode stamping reports zero edges, and the dump stays unchanged.
  auto stamped = stamp_last_accessed(store(), {a, b}, true, kNow);
  ASSERT_TRUE(stamped.ok());
  EXPECT_EQ(*stamped, 0u);
  EXPECT_EQ(dump(), before);

  // A real pass retires a, so the stamp below skips it and the unmatched id 999, touching only b.
  decay({b});
  // The collected edge is not stamped; the live one is.
  stamped = stamp_last_accessed(store(), {a, b, 999}, false, kNow);
  ASSERT_TRUE(stamped.ok());
  EXPECT_EQ(*stamped, 1u);
  EXPECT_EQ(scalar(fmt::format("SELECT last_accessed_at FROM causal_edges WHERE id = {}", b)),
            kNow);
}

}  // namespace
}  // namespace tarnwick::store

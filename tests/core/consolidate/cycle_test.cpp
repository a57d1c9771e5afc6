/*
 * Tests run_cycle, the consolidation pass that scores causal edges by salience, merges duplicates,
 * mines patterns, decays and collects weak edges and facts, and reports each stage on a progress
 * stream. A SeededStore fixture supplies the store and helpers for edges, chunks and facts. cycle
 * runs one pass at the fixed time kNow, keeps the progress text in progress_ and returns the
 * report. Cases cover salience reasons, contradiction bonuses, the cap on reported edges, merging,
 * the diversity gate, the order of stage lines, and a dry run that counts the same work without
 * writing.
 */
#include "core/consolidate/stages/cycle.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_openai.hpp"
#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::consolidate::stages {
namespace {

using testing::EdgeSpec;

// This fixed clock is passed to every run, so expected stamps such as valid_to and
// last_accessed_at equal it exactly.
constexpr int64_t kNow = 10'000'000;

class CycleTest : public testing::SeededStore {
 protected:
  void SetUp() override {
    testing_support::clear_model_env();
    SeededStore::SetUp();
  }
  ConsolidationReport cycle(ConsolidationSettings settings = {}, bool dry_run = false) {
    std::ostringstream progress;
    auto r = run_cycle(store(), settings, dry_run, kNow, progress);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    progress_ = progress.str();
    // A failed run has already failed the test through EXPECT_TRUE, and the empty report lets the
    // caller go on.
    return r.ok() ? *r : ConsolidationReport{};
  }
  std::string progress_;
};

TEST_F(CycleTest, SalienceReasonsInOrder) {
  EdgeSpec e{"ship the release on friday", "build failed"};
  e.confidence = 0.6;
  e.discovered_by = "user_feedback";
  e.discovered_at = kNow;
  const int64_t id = edge(e);
  const ConsolidationReport r = cycle();
  ASSERT_EQ(r.reactivated.size(), 1u);
  EXPECT_EQ(r.reactivated[0].edge_id, id);
  // Salience adds the reason bonuses to the base confidence: 0.6 + 0.5 + 0.3 = 1.4.
  EXPECT_NEAR(r.reactivated[0].salience, 1.4, 1e-12);
  EXPECT_EQ(r.reactivated[0].reasons,
            (std::vector<std::string>{"base confidence 0.60", "outcome failed (+0.5)",
                                      "user feedback (+0.3)",
                                      "replay-protected (half decay, lenient GC)"}));
  EXPECT_EQ(r.replay_protected, 1u);
  EXPECT_EQ(r.q_updates, 1u);
  // Reactivation stamps the edge's last access with kNow.
  EXPECT_EQ(scalar("SELECT last_accessed_at FROM causal_edges"), kNow);
}

TEST_F(CycleTest, ContradictionNeedsExactlyOneFailure) {
  // Decision texts share 5 of 6 tokens (0.83); one failed, one did not.
  const int64_t a = edge({"zc1 zc2 zc3 zc4 zc5 zca", "build failed"});
  const int64_t b = edge({"zc1 zc2 zc3 zc4 zc5 zcb", "it works"});
  // The same shape, both failed.
  edge({"zd1 zd2 zd3 zd4 zd5 zda", "build failed"});
  edge({"zd1 zd2 zd3 zd4 zd5 zdb", "crash"});
  ConsolidationSettings s;
  s.bias_audit = false;
  const ConsolidationReport r = cycle(s);
  int contradicted = 0;
  for (const auto& entry : r.reactivated) {
    const bool has = std::find(entry.reasons.begin(), entry.reasons.end(),
                               "contradicted elsewhere (+0.2)") != entry.reasons.end();
    contradicted += has;
    if (has) {
      EXPECT_TRUE(entry.edge_id == a || entry.edge_id == b);
    }
  }
  // Only the mixed pair a and b gets the bonus; the pair where both failed gets none.
  EXPECT_EQ(contradicted, 2);
}

TEST_F(CycleTest, KeepsTwentyScoresAllAndProtectsMore) {
  for (int i = 0; i < 30; ++i) {
    EdgeSpec e{"zk" + std::to_string(i) + " zkx zky", "build failed"};
    e.confidence = 0.6;
    e.discovered_at = kNow;
    edge(e);
  }
  const ConsolidationReport r = cycle();
  // All thirty equal edges are scored and protected, but the report keeps at most 20.
  EXPECT_EQ(r.reactivated.size(), 20u);
  EXPECT_NE(progress_.find("[consolidate] stage 1 done (30 edges scored)\n"), std::string::npos);
  EXPECT_EQ(r.replay_protected, 30u);
  // Equal saliences keep ascending ids.
  for (size_t k = 1; k < r.reactivated.size(); ++k) {
    EXPECT_LT(r.reactivated[k - 1].edge_id, r.reactivated[k].edge_id);
  }
}

TEST_F(CycleTest, MergeKeepsTheStrongestNewest) {
  EdgeSpec e{"zm1 zm2 zm3", "it works"};
  e.discovered_at = kNow;
  e.confidence = 0.9;
  e.event_time = 100;
  // There are three identical edges: 0.9 at time 100, 0.9 at 200 and 0.5 at 300. The 0.9 at 200
  // survives as strongest and then newest, and the other two get valid_to = kNow.
  const int64_t first = edge(e);
  e.event_time = 200;
  const int64_t kept = edge(e);
  e.confidence = 0.5;
  e.event_time = 300;
  edge(e);
  e.relation = "enabled";  // another relation is another group
  const int64_t other = edge(e);
  const ConsolidationReport r = cycle();
  // merged counts the two retired edges. The enabled edge forms its own group and stays live.
  EXPECT_EQ(r.merged, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL"), 2);
  EXPECT_EQ(scalar(fmt::format("SELECT valid_to IS NULL FROM causal_edges WHERE id = {}", kept)),
            1);
  EXPECT_EQ(scalar(fmt::format("SELECT valid_to FROM causal_edges WHERE id = {}", first)), kNow);
  EXPECT_EQ(scalar(fmt::format("SELECT valid_to IS NULL FROM causal_edges WHERE id = {}", other)),
            1);
}

TEST_F(CycleTest, DiversityGate) {
  ConsolidationSettings automatic;
  automatic.min_diversity = 0.4;
  // The seeded store scores diversity 0.00, below 0.4, so only the stage 0 line is printed.
  ConsolidationReport r = cycle(automatic);
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(progress_, "[consolidate] stage 0 done (diversity 0.00)\n");
  // With default settings the same store runs every stage through stage 5.
  r = cycle();
  EXPECT_FALSE(r.skipped);
  EXPECT_NE(progress_.find("stage 5 done"), std::string::npos);

  // One token repeated: 0.0. Four distinct tokens once each: 1.0, which a threshold of exactly
  // 1.0 does not skip.
  for (int i = 0; i < 64; ++i) chunk("same" + std::string(i % 2 ? " " : "  "));
  // The 64 chunks differ only in spacing and yield the single token same, so diversity is 0.0.
  EXPECT_EQ(cycle().diversity, 0.0);
  exec("DELETE FROM chunks");
  chunk("zv1 zv2");
  chunk("zv3 zv4");
  ConsolidationSettings exact;
  exact.min_diversity = 1.0;
  // Diversity equal to the threshold does not skip, so the gate skips only below it.
  r = cycle(exact);
  EXPECT_DOUBLE_EQ(r.diversity, 1.0);
  EXPECT_FALSE(r.skipped);
}

TEST_F(CycleTest, ProgressLinesInOrder) {
  EdgeSpec e{"zp1 zp2 zp3 zp4", "done"};
  e.discovered_at = kNow;
  edge(e);
  ConsolidationSettings s;
  s.bias_audit = false;
  cycle(s);
  // With the bias audit off no stage 5 line appears. The other stages print in order even with
  // nothing to do.
  EXPECT_EQ(progress_,
            "[consolidate] stage 0 done (diversity 1.00)\n"
            "[consolidate] stage 1 done (1 edges scored)\n"
            "[consolidate] stage 1.5 done (0 q-updates)\n"
            "[consolidate] stage 1.7 done (supersessions resolved)\n"
            "[consolidate] stage 2a done (0 merged)\n"
            "[consolidate] stage 2b done (mining: MineReport { similar_to: 0, repeated: 0, "
            "contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0, capped: 0, "
            "confounded: 0, simpson: 0 })\n"
            "[consolidate] stage 3 done (0 decayed, 0 gc)\n"
            "[consolidate] stage 4 done (0 rem transfers)\n");
}

TEST_F(CycleTest, DryRunCountsButWritesNothing) {
  // Duplicates to merge, weak old edges to collect, a failing edge to protect, a skewed tag,
  // patterns to mine, an old fact.
  for (int i = 0; i < 9; ++i) {
    // Three weak edges (0.05) appear once and six strong ones (0.7) twice, 15 in all. All of them
    // failed under deploy and were discovered 400 hours before kNow.
    EdgeSpec e{"zq1 zq2 zq3 zq4 zq" + std::to_string(i), "build failed", "deploy"};
    e.discovered_at = kNow - 400 * 3600;
    e.confidence = i < 3 ? 0.05 : 0.7;
    edge(e);
    if (i >= 3) edge(e);
  }
  fact("zq1 zq2", "zq3 zq4 zq9", 0.1, kNow - 20 * 86400);
  const std::string before = dump();
  const ConsolidationReport dry = cycle({}, true);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(dry.dry_run);
  // Each of the six duplicated pairs retires one edge, so merged is 6 in both runs.
  EXPECT_EQ(dry.merged, 6u);
  EXPECT_EQ(dry.decayed, 15u);  // from the unchanged store: the merged edges too
  EXPECT_EQ(dry.gc_invalidated, 3u);
  EXPECT_EQ(dry.facts_gc, 1u);
  EXPECT_GT(dry.mining.contradicts + dry.mining.similar_to, 0u);
  EXPECT_EQ(dry.polarity_skews.size(), 1u);
  // The dry run reports no replay protection or bias flags, though the real run below records
  // both.
  EXPECT_EQ(dry.replay_protected, 0u);
  EXPECT_EQ(dry.bias_flagged, 0u);

  const ConsolidationReport real = cycle();
  EXPECT_NE(dump(), before);
  EXPECT_EQ(real.merged, 6u);
  EXPECT_EQ(real.decayed, 9u);  // the merged ones are gone by then
  EXPECT_EQ(real.gc_invalidated, 3u);
  EXPECT_GT(real.replay_protected, 0u);
  EXPECT_EQ(real.bias_flagged, 6u);  // the six strong edges left of the skewed tag
}

}  // namespace
}  // namespace tarnwick::consolidate::stages

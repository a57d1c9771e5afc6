/*
 * Tests the pattern text helpers and the report's text form. It then runs mine_patterns on small
 * seeded stores and checks the meta_causal_edges rows it writes: how pairs are classified, how
 * facts join, when groups are confounded or show Simpson's pattern, which pairs are skipped, where
 * the threshold sits, how the caps apply, and that a dry run reports the same counts. MineTest
 * mines at threshold 0.65 with at least four tokens and reads rows back in insertion order.
 */
#include "core/patterns/mine.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/patterns/text.hpp"
#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::patterns {
namespace {

using consolidate::testing::EdgeSpec;

TEST(PatternText, NormalizeSimilarityAndToolTokens) {
  EXPECT_EQ(normalize_text("  Deploy\t\u3000FRIDAY\n now  "), "deploy friday now");
  // Two empty inputs give 0.0 here. Duplicates collapse, so {a, b} against {b, c} share one of
  // three tokens, giving 1/3.
  EXPECT_EQ(text_similarity({}, {}), 0.0);
  EXPECT_EQ(text_similarity({"a", "a", "b"}, {"b", "c"}), 1.0 / 3.0);
  const TokenSet tools = write_tool_tokens();
  EXPECT_TRUE(tools.count("write"));
  EXPECT_TRUE(tools.count("notebookedit"));
  // Write and Edit are dropped as tool words and the stop word goes too, but repeated content
  // tokens are kept.
  EXPECT_EQ(content_tokens("Write the Edit zq1 zq1", tools), (std::vector<std::string>{"zq1", "zq1"}));
}

// Fixes the field order and spelling of the text form, which the equivalence test compares between
// runs.
TEST(PatternText, ReportTextForm) {
  MineReport r;
  r.similar_to = 3;
  r.repeated = 1;
  r.skipped_self = 12;
  r.skipped_short = 4;
  r.confounded = 2;
  EXPECT_EQ(to_string(r),
            "MineReport { similar_to: 3, repeated: 1, contradicts: 0, refines: 0, skipped_self: "
            "12, skipped_short: 4, capped: 0, confounded: 2, simpson: 0 }");
}

class MineTest : public consolidate::testing::SeededStore {
 protected:
  // Threshold 0.65 and four minimum tokens are fixed. On failure the error is recorded and an
  // all-zero report is returned.
  MineReport mine(bool write, uint64_t per_node = 5, uint64_t total = 1000) {
    MineParams params{store(), 0.65, 4, per_node, total};
    auto r = mine_patterns(params, write);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : MineReport{};
  }
  // strata stays empty when the column is NULL.
  struct Meta {
    std::string from, to, relation, pattern;
    double confidence = 0;
    std::optional<std::string> strata = std::nullopt;
    int64_t confounded = 0, simpson = 0;
  };
  std::vector<Meta> metas() {
    std::vector<Meta> out;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "SELECT from_id, to_id, relation, pattern, confidence, strata, confounded, simpson "
        "FROM meta_causal_edges ORDER BY id");
    while (*stmt->step()) {
      Meta m{std::string(stmt->text_view_at(0)), std::string(stmt->text_view_at(1)),
             std::string(stmt->text_view_at(2)), std::string(stmt->text_view_at(3)),
             stmt->double_at(4)};
      if (!stmt->is_null(5)) m.strata = std::string(stmt->text_view_at(5));
      m.confounded = stmt->int64_at(6);
      m.simpson = stmt->int64_at(7);
      out.push_back(m);
    }
    return out;
  }
};

// Five shared tokens of six: similarity 5/7 ≈ 0.714 between the two decision texts.
constexpr const char* kA = "zq1 zq2 zq3 zq4 zq5 zqa";
constexpr const char* kB = "zq1 zq2 zq3 zq4 zq5 zqb";
constexpr double kSim = 5.0 / 7.0;

// Each case seeds exactly two decisions and expects one meta edge, with the factor each relation
// applies to the similarity.
TEST_F(MineTest, ClassifiesPairsOfDecisions) {
  struct Case {
    const char* name;
    EdgeSpec a, b;
    const char* relation;
    std::string pattern;
    double factor;
    bool a_first;  // from_id is the first decision's chunk
  };
  const Case cases[] = {
      {"failure then success under one tag refines",
       {kA, "build failed", "t", 100}, {kB, "tests passed", "t", 200}, "refines",
       std::string("\"") + kA + "\" → \"" + kB + "\" (改进: 失败后成功)", 0.85, true},
      {"success before failure contradicts",
       {kA, "tests passed", "t", 100}, {kB, "build failed", "t", 200}, "contradicts",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (结果矛盾: 一方失败一方未失败)", 0.8, true},
      {"equal times contradict",
       {kA, "build failed", "t", 100}, {kB, "tests passed", "t", 100}, "contradicts",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (结果矛盾: 一方失败一方未失败)", 0.8, true},
      {"both failed under two tags repeat",
       {kA, "build failed", "t1"}, {kB, "crash again", "t2"}, "repeated",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (跨任务重复: 都失败)", 0.9, true},
      {"both succeeded, tag against no tag repeat",
       {kA, "tests passed", "t1"}, {kB, "it passed", std::nullopt}, "repeated",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (跨任务重复: 都成功)", 0.9, true},
      {"both failed under one tag are similar",
       {kA, "build failed", "t"}, {kB, "crash again", "t"}, "similar_to",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (相似决策)", 1.0, true},
      {"both failed without tags are similar",
       {kA, "build failed"}, {kB, "crash again"}, "similar_to",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (相似决策)", 1.0, true},
      {"a cue-less outcome against a failure contradicts",
       {kA, "done"}, {kB, "build failed"}, "contradicts",
       std::string("\"") + kA + "\" ≈ \"" + kB + "\" (结果矛盾: 一方失败一方未失败)", 0.8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared, so every case starts from an empty store.
    exec("DELETE FROM meta_causal_edges; DELETE FROM causal_edges;");
    edge(c.a);
    edge(c.b);
    mine(true);
    auto got = metas();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].relation, c.relation);
    EXPECT_EQ(got[0].pattern, c.pattern);
    EXPECT_EQ(got[0].from, chunk(c.a_first ? c.a.decision : c.b.decision));
    // A group seen in fewer than two task contexts is confounded and stored at half confidence.
    const bool two_strata = c.a.tag.value_or("untagged") != c.b.tag.value_or("untagged");
    EXPECT_EQ(got[0].confounded, two_strata ? 0 : 1);
    // Example: refines under one tag gives 5/7 × 0.85 × 0.5 ≈ 0.3036.
    EXPECT_NEAR(got[0].confidence, kSim * c.factor * (two_strata ? 1.0 : 0.5), 1e-9);
  }
}

// Once key and value are joined, f1 and f2 share zf1 to zf5 out of seven tokens, and f3 shares zq1
// to zq5 with kA, so each pair scores 5/7.
TEST_F(MineTest, FactsAssociateWithoutStrata) {
  const int64_t f1 = fact("zf1 zf2", "zf3 zf4 zf5 zfa");
  edge({kA, "done", "t"});
  const int64_t f2 = fact("zf1 zf2 zf3", "zf4 zf5 zfb");
  const int64_t f3 = fact("zq1 zq2", "zq3 zq4 zq5 zqc");
  const MineReport r = mine(true);
  EXPECT_EQ(r.similar_to, 2u);
  EXPECT_EQ(r.confounded, 2u);
  const auto got = metas();
  ASSERT_EQ(got.size(), 2u);
  for (const Meta& m : got) {
    SCOPED_TRACE(m.pattern);
    EXPECT_EQ(m.confounded, 1);
    if (m.to.rfind("fact:", 0) == 0) {
      // Two facts alone in their group: no stratum at all.
      EXPECT_EQ(m.from, fmt::format("fact:{}", f1));
      EXPECT_EQ(m.to, fmt::format("fact:{}", f2));
      EXPECT_EQ(m.strata, "[]");
      EXPECT_EQ(m.pattern, "\"zf1 zf2: zf3 zf4 zf5 zfa\" ≈ \"zf1 zf2 zf3: zf4 zf5 zfb\" (事实关联)");
    } else {
      // The fact is the from end whatever the order; the decision adds its one stratum.
      EXPECT_EQ(m.from, fmt::format("fact:{}", f3));
      EXPECT_EQ(m.to, chunk(kA));
      EXPECT_EQ(m.strata, "[\"t\"]");
    }
    // 0.8 for a pair with a fact, halved because both groups are confounded: 0.4 × 5/7.
    EXPECT_NEAR(m.confidence, 0.4 * kSim, 1e-9);
  }
}

// All three pairs share exactly zq1 to zq5, so they form one group. Tag a only passed and tag b
// failed, so each accepted pair is marked Simpson; with two strata, none is confounded.
TEST_F(MineTest, SimpsonAcrossContexts) {
  edge({"zq1 zq2 zq3 zq4 zq5 zqa", "tests passed", "a"});
  edge({"zq1 zq2 zq3 zq4 zq5 zqb", "tests passed", "a"});
  edge({"zq1 zq2 zq3 zq4 zq5 zqc", "build failed", "b"});
  const MineReport r = mine(true);
  EXPECT_EQ(r.simpson, 3u);
  EXPECT_EQ(r.confounded, 0u);
  for (const Meta& m : metas()) EXPECT_EQ(m.strata, "[\"a\",\"b\"]");
}

TEST_F(MineTest, SkipsSelfShortAndToolOnlyPairs) {
  // The shorter text appears inside the longer one: the same item, however dissimilar.
  edge({"zq1 zq2 zq3 zq4"});
  edge({"zq1 zq2 zq3 zq4 zx1 zx2 zx3 zx4 zx5"});
  // Three distinct content tokens on one side (the write-tool token does not count).
  edge({"zr1 zr2 zr3 write"});
  edge({"zr1 zr2 zr3 zr4"});
  // Equal token sets read differently.
  edge({"zs1 zs2 zs3 zs4 zs5"});
  edge({"zs5, zs4 zs3 zs2 zs1"});
  // Sharing only a write-tool token never makes neighbours.
  edge({"write zt1 zt2 zt3 zt4"});
  edge({"write zu1 zu2 zu3 zu4"});
  // One substring pair and one equal-set pair make two self skips, and the zr pair is the one
  // short skip. The write pair shares no content token, so it is never met.
  const MineReport r = mine(true);
  EXPECT_EQ(r.skipped_self, 2u);
  EXPECT_EQ(r.skipped_short, 1u);
  EXPECT_EQ(r.similar_to + r.repeated + r.contradicts + r.refines, 0u);
  EXPECT_TRUE(metas().empty());
}

TEST_F(MineTest, ThresholdIsInclusiveAndAliasesMerge) {
  // 13 shared of 20 distinct tokens: exactly 0.65.
  std::string a = "zp1 zp2 zp3 zp4 zp5 zp6 zp7 zp8 zp9 zp10 zp11 zp12 zp13";
  std::string b = a;
  a += " za1 za2 za3 za4";
  b += " zb1 zb2 zb3";
  edge({a});
  edge({b});
  // Reads like the first decision up to case and white space: not a candidate of its own.
  edge({"ZP1  zp2 zp3 zp4 zp5 zp6 zp7 zp8 zp9 zp10 zp11 zp12 zp13 za1 za2 za3 za4"});
  // Both facts normalise to the same text, so the second is dropped. The one kept has two tokens,
  // too few to pass the minimum.
  fact("Zp1", "zp2");
  fact("zp1", "  ZP2 ");
  const MineReport r = mine(false);
  // Only a and b pair: 13 of 20 is exactly 0.65 and is kept, because the scan drops only
  // similarities below the threshold.
  EXPECT_EQ(r.similar_to, 1u);
  // Zero shows the third edge was merged away; its token set equals a's and would otherwise count
  // as a self skip.
  EXPECT_EQ(r.skipped_self, 0u);
}

TEST_F(MineTest, CapsTotalAndPerNode) {
  for (int k = 0; k < 1200; ++k) {
    // Pair k shares five of seven tokens; later pairs get one more shared token so
    // similarities differ.
    std::string common = fmt::format("zc{}a zc{}b zc{}c zc{}d zc{}e", k, k, k, k, k);
    edge({common + fmt::format(" zc{}x", k)});
    edge({common + fmt::format(" zc{}y", k)});
  }
  // Every pair scores 5/7, so all 1200 pass; the total cap keeps 1000 and the remaining 200 are
  // capped.
  MineReport r = mine(false);
  EXPECT_EQ(r.similar_to, 1000u);
  EXPECT_EQ(r.capped, 200u);
  // With a per-node cap of 0, every one of the 1200 pairs is capped.
  r = mine(false, 0);
  EXPECT_EQ(r.similar_to, 0u);
  EXPECT_EQ(r.capped, 1200u);
}

TEST_F(MineTest, OneDecisionSimilarToEightKeepsFive) {
  const std::vector<std::string> base = {"zh1", "zh2", "zh3", "zh4",
                                         "zh5", "zh6", "zh7", "zh8"};
  edge({fmt::format("{}", fmt::join(base, " "))});
  for (int k = 0; k < 8; ++k) {
    std::vector<std::string> other = base;
    other[k] = fmt::format("zo{}", k);
    edge({fmt::format("{}", fmt::join(other, " "))});
  }
  // The base shares seven of nine tokens with each variant (≈ 0.778). Two variants share six of
  // ten (0.6), which is below 0.65, so all eight pairs touch the base and the per-node cap of five
  // keeps five.
  const MineReport r = mine(true);
  EXPECT_EQ(r.similar_to, 5u);
  EXPECT_EQ(r.capped, 3u);
  EXPECT_EQ(metas().size(), 5u);
}

TEST_F(MineTest, DryRunCountsAsARealRunAndWritesNothing) {
  edge({kA, "build failed", "t", 100});
  edge({kB, "tests passed", "t", 200});
  fact("zq1 zq2", "zq3 zq4 zq5 zqc");
  // Three pairs are found: kA refines to kB, and the fact shares five of seven tokens with each
  // decision.
  const MineReport dry = mine(false);
  EXPECT_TRUE(metas().empty());
  const MineReport real = mine(true);
  EXPECT_EQ(dry, real);
  EXPECT_EQ(metas().size(), 3u);
  // A second run refreshes the same edges instead of adding new ones.
  mine(true);
  EXPECT_EQ(metas().size(), 3u);
}

}  // namespace
}  // namespace tarnwick::patterns

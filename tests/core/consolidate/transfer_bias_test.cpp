/*
 * Tests the cross-task transfer stage and the bias audit on hand-built stores. A pattern here is a
 * repeated meta edge between two decision chunks whose causal edges carry one task tag.
 * transfer_across_tasks is expected to link alike patterns whose tags do not overlap and to count
 * without writing on a dry run. It must not link a pair twice, must let only patterns newer than a
 * snapshot lead a pair, and must link a node at most five times. The audit flags every edge of a
 * tag whose outcomes lean one way, and edges whose long decision text repeats.
 */
#include <gtest/gtest.h>

#include "core/consolidate/stages/bias_audit.hpp"
#include "core/consolidate/stages/transfer.hpp"
#include "core/store/meta_edges.hpp"
#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::consolidate::stages {
namespace {

using testing::EdgeSpec;

class TransferTest : public testing::SeededStore {
 protected:
  // A pattern between two decisions of one task tag. Ten shared words plus a word of its own on
  // each end, so two patterns read about 0.71 alike.
  struct Pattern {
    std::string from;
    int64_t id = 0;
  };
  Pattern pattern(const std::string& name, const std::string& tag, double confidence,
                  const std::string& shared = "zs0 zs1 zs2 zs3 zs4 zs5 zs6 zs7 zs8 zs9") {
    const std::string from_text = shared + " " + name + "a";
    const std::string to_text = shared + " " + name + "b";
    edge({from_text, "done", tag});
    edge({to_text, "done", tag});
    // chunk() returns the ids the two edges above already created, adding no row.
    auto id = store::upsert_meta_edge(store(), chunk(from_text), chunk(to_text), "repeated",
                                      "p", confidence, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(id.ok());
    return {chunk(from_text), *id};
  }
  uint64_t transfer(bool dry_run, const MetaSnapshot& snapshot = {}) {
    auto n = transfer_across_tasks(store(), ConsolidationSettings{}, dry_run, snapshot);
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    // Yields 0 when the stage fails, after recording the failure.
    return n.ok() ? *n : 0;
  }
  int64_t links() {
    return scalar("SELECT COUNT(*) FROM meta_causal_edges WHERE pattern LIKE 'cross-domain%'");
  }
  MetaSnapshot snapshot_now() {
    // Maps each meta row id to its discovered_at as it stands now.
    MetaSnapshot s;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached("SELECT id, discovered_at FROM meta_causal_edges");
    while (*stmt->step()) s[stmt->int64_at(0)] = stmt->int64_at(1);
    return s;
  }
};

TEST_F(TransferTest, LinksAlikePatternsOfDisjointTags) {
  EXPECT_EQ(transfer(false), 0u);  // nothing listed
  const Pattern a = pattern("zx", "alpha", 0.9);
  EXPECT_EQ(transfer(false), 0u);  // one pattern
  const Pattern b = pattern("zy", "beta", 0.8);
  pattern("zz", "alpha", 0.7);  // shares a tag with the first, unlike the second
  pattern("zw", "", 0.6, "zn0 zn1");
  // Two candidate links, each alpha pattern with the beta one. The two alpha patterns share a tag,
  // and the zw pattern shares few words with the others.
  EXPECT_EQ(transfer(true), 2u);
  EXPECT_EQ(links(), 0);
  EXPECT_EQ(transfer(false), 2u);
  EXPECT_EQ(links(), 2);
  EXPECT_EQ(text(fmt::format("SELECT pattern FROM meta_causal_edges WHERE from_id = '{}' AND "
                             "to_id = '{}'",
                             a.from, b.from)),
            "cross-domain transfer: \"zs0 zs1 zs2 zs3 zs4 zs5 zs6 zs7 zs8 zs9 zxa\" ↔ \"zs0 zs1 "
            "zs2 zs3 zs4 zs5 zs6 zs7 zs8 zs9 zya\" (相似模式跨任务迁移)");
  EXPECT_EQ(scalar(fmt::format("SELECT strata IS NULL AND confounded IS NULL FROM "
                               "meta_causal_edges WHERE from_id = '{}' AND to_id = '{}'",
                               a.from, b.from)),
            1);
  // Now linked by similar_to: never linked again, in either direction.
  EXPECT_EQ(transfer(false), 0u);
}

TEST_F(TransferTest, OnlyFreshPatternsLeadAPair) {
  const Pattern old_first = pattern("zx", "alpha", 0.9);
  pattern("zy", "beta", 0.8);
  // The older pattern is listed first, so it would lead the only pair: no link.
  EXPECT_EQ(transfer(false, snapshot_now()), 0u);
  // Dry run and an empty snapshot lift the filter.
  EXPECT_EQ(transfer(true, snapshot_now()), 1u);
  MetaSnapshot stale = snapshot_now();
  stale[old_first.id] -= 1;  // rewritten since the snapshot: may lead
  EXPECT_EQ(transfer(false, stale), 1u);
}

TEST_F(TransferTest, PerNodeLimit) {
  pattern("zx", "alpha", 0.99);
  for (int k = 0; k < 7; ++k) pattern("zo" + std::to_string(k), "beta", 0.5);
  // The alpha pattern is alike to all seven beta patterns, which share a tag among themselves;
  // only five of the seven pairs are linked.
  EXPECT_EQ(transfer(false), 5u);
}

class BiasAuditTest : public testing::SeededStore {
 protected:
  std::optional<std::string> flag_of(int64_t id) {
    return text(fmt::format("SELECT bias_flag FROM causal_edges WHERE id = {}", id));
  }
};

TEST_F(BiasAuditTest, FlagsSkewedTagsAndRepeatsLast) {
  std::vector<int64_t> tagged;
  // Nine of the ten polarized ci edges end in a failure text and one in a pass; the done edge is
  // not counted among them.
  for (int i = 0; i < 9; ++i) tagged.push_back(edge({"zb" + std::to_string(i), "build failed", "ci"}));
  tagged.push_back(edge({"zb9", "tests passed", "ci"}));
  const int64_t neutral = edge({"zb10", "done", "ci"});
  const std::string long_text(100, 'x');
  std::vector<int64_t> repeats;
  // Three edges from one 100-character decision text, which share a chunk through chunk().
  for (int i = 0; i < 3; ++i) repeats.push_back(edge({long_text, "crash", "other"}));
  ConsolidationReport dry;
  // The dry run flags nothing but still fills the report.
  auto n = audit_bias(store(), ConsolidationSettings{}, true, dry);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(flag_of(tagged[0]));
  ASSERT_EQ(dry.polarity_skews.size(), 1u);  // "ci" 9 of 10; "other" has only 3 polarized

  ConsolidationReport report;
  n = audit_bias(store(), ConsolidationSettings{}, false, report);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(report.low_variance.size(), 1u);
  EXPECT_EQ(report.low_variance[0].repetitions, 3u);
  EXPECT_EQ(*n, report.bias_flagged);
  for (int64_t id : tagged) EXPECT_EQ(flag_of(id), "polarity_skew:ci");
  EXPECT_EQ(flag_of(neutral), "polarity_skew:ci");
  // The flag names the repeated text cut to its first 40 characters.
  for (int64_t id : repeats) EXPECT_EQ(flag_of(id), "low_variance:" + std::string(40, 'x'));
}

}  // namespace
}  // namespace tarnwick::consolidate::stages

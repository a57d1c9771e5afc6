/*
 * Checks the store's maintenance helpers: retiring an edge once under a fake clock, pairing
 * successive edges of one decision chunk as supersession candidates, reading fact rows for decay
 * one at a time, and the order in which scored ids sort.
 */
#include "core/store/maintenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class MaintenanceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // d1 and d1b share their text so that a test can show that pairs are matched by chunk, not by
    // text.
    exec(
        "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'deploy friday', 1), "
        "('d1b', 'deploy friday', 1), ('oA', 'outage', 1), ('oB', 'fine', 1)");
  }
  int64_t edge(const std::string& from, const std::string& to, int64_t event_time) {
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES "
        "('" +
        from + "', '" + to + "', 'caused', " + std::to_string(event_time) + ", 1)");
    return scalar("SELECT MAX(id) FROM causal_edges");
  }
  // Returns the candidates as (old, new) id pairs; a failed query fails the test and yields an
  // empty list.
  std::vector<std::pair<int64_t, int64_t>> pairs(int64_t limit) {
    auto got = supersession_candidates(store(), limit);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::pair<int64_t, int64_t>> out;
    if (got.ok()) {
      for (const auto& p : *got) out.emplace_back(p.old_id, p.new_id);
    }
    return out;
  }
};

TEST_F(MaintenanceTest, InvalidateEdgeOnce) {
  int64_t id = edge("d1", "oA", 1);
  // The fake clock fixes the time that the first invalidation stamps into valid_to.
  clock::ScopedFakeClock fake(500);
  auto first = invalidate_edge(store(), id);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // A second call at a later time reports false and keeps the first stamp of 500.
  fake.set(900);
  auto second = invalidate_edge(store(), id);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(scalar("SELECT valid_to FROM causal_edges"), 500);
  EXPECT_EQ(scalar("SELECT superseded_by IS NULL FROM causal_edges"), 1);
  // An unknown id is not an error; the call only reports false.
  auto unknown = invalidate_edge(store(), 77);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST_F(MaintenanceTest, SupersessionPairs) {
  int64_t e1 = edge("d1", "oA", 10);
  int64_t e2 = edge("d1", "oB", 20);
  int64_t e3 = edge("d1", "oA", 30);
  edge("d1b", "oB", 40);  // equal decision text on another chunk: no pair
  // Each edge of d1 pairs with the next one by event time, and the newest pair comes first; a
  // limit of 0 gives none and -1 gives all.
  EXPECT_EQ(pairs(10), (std::vector<std::pair<int64_t, int64_t>>{{e2, e3}, {e1, e2}}));
  EXPECT_EQ(pairs(1), (std::vector<std::pair<int64_t, int64_t>>{{e2, e3}}));
  EXPECT_TRUE(pairs(0).empty());
  EXPECT_EQ(pairs(-1).size(), 2u);

  auto full = supersession_candidates(store(), 1);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)[0].old_decision, "deploy friday");
  EXPECT_EQ((*full)[0].new_decision, "deploy friday");
  // The old edge e2 led to oB ("fine"), the new edge e3 to oA ("outage").
  EXPECT_EQ((*full)[0].old_outcome, "fine");
  EXPECT_EQ((*full)[0].new_outcome, "outage");

  ASSERT_TRUE(invalidate_edge(store(), e2).ok());
  // e2 belongs to both pairs, and once it is retired no pair is listed.
  EXPECT_TRUE(pairs(10).empty());
}

TEST_F(MaintenanceTest, FactDecayRows) {
  exec(
      "INSERT INTO agent_facts (key, value, confidence, created_at, updated_at) VALUES "
      "('a', '1', 0.5, 1, 10), ('b', '2', 1, 1, 20)");
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  auto stmt = (*conn)->prepare(
      "SELECT id, confidence, updated_at FROM agent_facts WHERE valid_to IS NULL ORDER BY id");
  std::vector<FactDecayRow> rows;
  for (;;) {
    // Each call reads one row; an empty result ends the loop.
    auto next = next_fact_decay_row(**stmt);
    ASSERT_TRUE(next.ok());
    if (!*next) break;
    rows.push_back(**next);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].confidence, 1.0);  // an integer reads as a real
  EXPECT_EQ(rows[1].updated_at, 20);

  auto bad = (*conn)->prepare("SELECT 1, NULL, 3");
  // A NULL confidence in the second column makes the row unreadable.
  EXPECT_FALSE(next_fact_decay_row(**bad).ok());
}

TEST(ScoredIds, AscendingScoreThenId) {
  const double nan = std::nan("");
  std::vector<ScoredId> ids = {{5, 0.3}, {2, 0.1}, {7, 0.3}};
  std::stable_sort(ids.begin(), ids.end(), scored_id_less);
  EXPECT_EQ(ids[0].id, 2);
  EXPECT_EQ(ids[1].id, 5);
  EXPECT_EQ(ids[2].id, 7);
  // A NaN score counts as less than 0.0, and never the reverse.
  EXPECT_TRUE(scored_id_less({1, nan}, {2, 0.0}));
  EXPECT_FALSE(scored_id_less({2, 0.0}, {1, nan}));
}

}  // namespace
}  // namespace tarnwick::store

/*
 * Tests upserting, invalidating and searching meta causal edges in a fixture store seeded with
 * five chunks. The fixture's two helpers wrap upsert_meta_edge and search_meta_edges; on an error
 * result they record a nonfatal failure and return -1 or an empty list. Upserting a from/to pair
 * that already has a live edge returns the same id and overwrites its fields, while invalidating
 * the edge makes the next upsert create a new row. Search is checked for ordering and limit, for
 * substring matching over patterns and chunk texts, for tag filtering through causal_edges, and
 * for failing outright on a row it cannot read.
 */
#include "core/store/meta_edges.hpp"

#include <gtest/gtest.h>

#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;
using Strata = std::optional<std::vector<std::string>>;

class MetaEdgesTest : public StoreTest {
 protected:
  // d1..d4 carry the texts the search cases match against; o1 only serves as an endpoint for
  // causal edges. No chunk named 'gone' exists.
  void SetUp() override {
    StoreTest::SetUp();
    exec(
        "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'cache with redis', 1), "
        "('d2', 'cache with memcached', 1), ('d3', 'raise 50 workers', 1), "
        "('d4', 'use a queue', 1), ('o1', 'ok', 1)");
  }
  int64_t upsert(const std::string& from, const std::string& to, double confidence,
                 const std::string& pattern = "p", Strata strata = std::nullopt,
                 std::optional<bool> confounded = std::nullopt) {
    // The relation is always "similar_to", so every call targets the same kind of edge and only
    // the pair decides whether an upsert refreshes.
    auto id = upsert_meta_edge(store(), from, to, "similar_to", pattern, confidence, strata,
                               confounded, std::nullopt);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : -1;
  }
  std::vector<int64_t> search(const std::optional<std::string>& query,
                              const std::optional<std::string>& tag, int64_t limit = 10) {
    auto rows = search_meta_edges(store(), query, tag, limit);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.id);
    }
    return out;
  }
};

TEST_F(MetaEdgesTest, UpsertRefreshesLiveEdgeInPlace) {
  // valid_from comes from the first insert at 100. The refresh at 200 moves discovered_at but
  // keeps valid_from.
  clock::ScopedFakeClock fake(100);
  int64_t first = upsert("d1", "d2", 0.4, "p1", std::vector<std::string>{"a", "b\"c"}, true);
  fake.set(200);
  // An empty vector is stored as "[]" with count 0. That differs from nullopt, which leaves
  // strata, strata_count and confounded NULL, as checked below for d4.
  int64_t again = upsert("d1", "d2", 0.9, "p2", std::vector<std::string>{}, false);
  EXPECT_EQ(again, first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meta_causal_edges"), 1);
  EXPECT_EQ(scalar("SELECT valid_from FROM meta_causal_edges"), 100);
  EXPECT_EQ(scalar("SELECT discovered_at FROM meta_causal_edges"), 200);
  EXPECT_EQ(text("SELECT strata FROM meta_causal_edges"), "[]");
  EXPECT_EQ(scalar("SELECT strata_count FROM meta_causal_edges"), 0);

  upsert("d1", "d3", 0.5, "p", std::vector<std::string>{"a", "b\"c"}, true);
  // Strata are stored JSON-encoded, with the embedded quote escaped, and strata_count holds the
  // element count.
  EXPECT_EQ(text("SELECT strata FROM meta_causal_edges WHERE to_id = 'd3'"), "[\"a\",\"b\\\"c\"]");
  EXPECT_EQ(scalar("SELECT strata_count FROM meta_causal_edges WHERE to_id = 'd3'"), 2);
  upsert("d1", "d4", 0.5);
  EXPECT_EQ(scalar("SELECT strata IS NULL AND strata_count IS NULL AND confounded IS NULL "
                   "FROM meta_causal_edges WHERE to_id = 'd4'"),
            1);

  // Invalidation yields true only when it ended a live edge. A second call on the same id yields
  // false.
  auto first_off = invalidate_meta_edge(store(), first);
  ASSERT_TRUE(first_off.ok());
  EXPECT_TRUE(*first_off);
  auto second_off = invalidate_meta_edge(store(), first);
  ASSERT_TRUE(second_off.ok());
  EXPECT_FALSE(*second_off);
  // Only live edges are refreshed in place, so the retired pair gets a fresh id.
  EXPECT_NE(upsert("d1", "d2", 0.3), first);

  // A lone 0xFF byte cannot appear in UTF-8, so encoding the strata fails. rfind(..., 0) == 0
  // checks that the message starts with the prefix.
  auto bad = upsert_meta_edge(store(), "d1", "d2", "similar_to", "p", 0.1,
                              std::vector<std::string>{"\xff"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("strata encode: ", 0), 0u);
}

TEST_F(MetaEdgesTest, SearchFiltersAndOrder) {
  int64_t low = upsert("d1", "d2", 0.2, "caching pattern");
  int64_t high = upsert("d3", "d4", 0.9, "scale out");
  int64_t mid = upsert("d2", "d4", 0.5, "");
  // Set to NULL directly because upsert was given an empty string. This gives a row whose pattern
  // is truly NULL.
  exec("UPDATE meta_causal_edges SET pattern = NULL WHERE id = " + std::to_string(mid));
  int64_t orphan = upsert("d1", "gone", 1.0);
  int64_t retired = upsert("d4", "d1", 1.0);
  ASSERT_TRUE(invalidate_meta_edge(store(), retired).ok());

  // Results are ordered by confidence descending: 0.9, 0.5, 0.2. The orphan, whose 'gone' end has
  // no chunk, and the retired edge both have confidence 1.0 yet are absent.
  EXPECT_EQ(search(std::nullopt, std::nullopt), (std::vector<int64_t>{high, mid, low}));
  EXPECT_EQ(search(std::nullopt, std::nullopt, 2), (std::vector<int64_t>{high, mid}));
  // A negative limit returns all three live edges.
  EXPECT_EQ(search(std::nullopt, std::nullopt, -1).size(), 3u);
  // "caching pattern" does not contain "cache", so both edges match through their chunk texts,
  // case-insensitively. Each of them has d1 or d2 at one end.
  EXPECT_EQ(search(std::string("CACHE"), std::nullopt), (std::vector<int64_t>{mid, low}));
  // The caller's wildcards stay wildcards; a NULL pattern still matches through its texts.
  EXPECT_EQ(search(std::string("50%"), std::nullopt), std::vector<int64_t>{high});
  EXPECT_EQ(search(std::string("w_rkers"), std::nullopt), std::vector<int64_t>{high});
  // An empty query matches every live edge, just like no query.
  EXPECT_EQ(search(std::string(""), std::nullopt).size(), 3u);
  // A quote in the query is only text.
  EXPECT_TRUE(search(std::string("' OR 1=1 --"), std::nullopt).empty());
  (void)orphan;

  // A tagged causal edge starting at either end keeps the meta edge, even when retired.
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
      "task_tag, valid_to) VALUES ('d2', 'o1', 'caused', 1, 1, 'infra', 5)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
      "task_tag) VALUES ('o1', 'd3', 'caused', 1, 1, 'ops')");
  // The retired infra edge starts at d2. That is mid's start and low's end, so both meta edges
  // match.
  EXPECT_EQ(search(std::nullopt, std::string("infra")), (std::vector<int64_t>{mid, low}));
  // The ops edge ends at d3 rather than starting there, so high (d3 to d4) is not kept.
  EXPECT_TRUE(search(std::nullopt, std::string("ops")).empty());
  // A query and a tag must both hold. "memcached" is d2's text, which mid and low share.
  EXPECT_EQ(search(std::string("memcached"), std::string("infra")),
            (std::vector<int64_t>{mid, low}));

  // Rows carry both chunk texts and the pattern. A live edge has no valid_to.
  auto rows = search_meta_edges(store(), std::string("redis"), std::nullopt, 5);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_text, "cache with redis");
  EXPECT_EQ((*rows)[0].to_text, "cache with memcached");
  EXPECT_EQ((*rows)[0].pattern, "caching pattern");
  EXPECT_FALSE((*rows)[0].valid_to.has_value());
}

TEST_F(MetaEdgesTest, UnreadableRowFailsSearch) {
  int64_t id = upsert("d1", "d2", 0.5, "p", std::nullopt, true);
  auto rows = search_meta_edges(store(), std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(rows.ok());
  // confounded reads back as true, and simpson, which was never set, stays empty.
  EXPECT_EQ((*rows)[0].confounded, true);
  EXPECT_EQ((*rows)[0].simpson, std::nullopt);
  // A text value in confounded makes the whole search fail with a "Query failed: " error instead
  // of skipping the row.
  exec("UPDATE meta_causal_edges SET confounded = 'yes' WHERE id = " + std::to_string(id));
  rows = search_meta_edges(store(), std::nullopt, std::nullopt, 5);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message().rfind("Query failed: ", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::store

/*
 * Tests the causal-edge store functions against a fixture database that starts with a decision
 * chunk 'd1' ("use redis") and an outcome chunk 'o1' ("fast"). Each test writes raw rows with SQL,
 * sometimes with foreign keys off or with mistyped column values, then checks what get_edge,
 * list_valid_edges, read_pair_liveness, the counters and the row collectors return. Other checks
 * cover how opening a store reseeds CHUNK_ID_SEQ and how join_edge_ids renders id lists. Tests
 * share only the fixture's store and the two chunks SetUp inserts.
 */
#include "core/store/edges.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class EdgesTest : public StoreTest {
 protected:
  // The base SetUp has to run first so the store exists before the two chunks are inserted; every
  // edge added later points from d1 to o1, so these rows satisfy its foreign keys.
  void SetUp() override {
    StoreTest::SetUp();
    exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'use redis', 1), "
         "('o1', 'fast', 1)");
  }
  // The argument is spliced into the SQL as is, so callers pass a quoted literal or NULL. The new
  // edge's id is read back as MAX(id), which holds only while no higher id exists.
  int64_t add_edge(const std::string& influenced_by_sql = "NULL") {
    exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
         "influenced_by) VALUES ('d1', 'o1', 'caused', 5, 6, " + influenced_by_sql + ")");
    return scalar("SELECT MAX(id) FROM causal_edges");
  }
};

TEST_F(EdgesTest, InfluenceListReadsOnlyFromIntegerArrays) {
  struct Case {
    const char* sql;
    std::optional<std::vector<int64_t>> want;
  };
  // The test expects a list only from a JSON array of plain integers within int64, with
  // surrounding spaces allowed. NULL, non-JSON, an object, fractions, exponent form, INT64_MAX +
  // 1, a trailing comma, nested arrays, strings and leading zeros all give nullopt.
  const Case cases[] = {
      {"'[3, 7]'", std::vector<int64_t>{3, 7}},
      {"'[]'", std::vector<int64_t>{}},
      {"' [-2,9223372036854775807] '", std::vector<int64_t>{-2, INT64_MAX}},
      {"NULL", std::nullopt},
      {"'not json'", std::nullopt},
      {"'{\"a\": 1}'", std::nullopt},
      {"'[1.5]'", std::nullopt},
      {"'[1e2]'", std::nullopt},
      {"'[9223372036854775808]'", std::nullopt},
      {"'[1,]'", std::nullopt},
      {"'[[1]]'", std::nullopt},
      {"'[\"1\"]'", std::nullopt},
      {"'[01]'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    int64_t id = add_edge(c.sql);
    auto edge = get_edge(store(), id);
    // A bad influenced_by value must neither fail the read nor hide the edge; only the field comes
    // back empty.
    ASSERT_TRUE(edge.ok()) << edge.error().to_string();
    ASSERT_TRUE(edge->has_value());
    EXPECT_EQ((*edge)->influenced_by, c.want);
  }
}

TEST_F(EdgesTest, ListingsSkipInvalidAndOrphanEdges) {
  int64_t live = add_edge();
  int64_t retired = add_edge();
  // Setting valid_to retires the edge: it must drop out of the listing yet stay readable through
  // get_edge.
  exec("UPDATE causal_edges SET valid_to = 9 WHERE id = " + std::to_string(retired));
  // An edge whose decision chunk row is missing (legacy data).
  {
    // Foreign keys are switched off on this one connection only long enough to insert an edge
    // whose from_id has no chunk row, then switched back on before the connection is released.
    auto conn = checkout_connection(store());
    ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=OFF").ok());
    ASSERT_TRUE((*conn)->exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, "
                              "discovered_at) VALUES ('gone', 'o1', 'caused', 1, 1)").ok());
    ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=ON").ok());
  }
  int64_t orphan = scalar("SELECT MAX(id) FROM causal_edges");

  auto valid = list_valid_edges(store());
  ASSERT_TRUE(valid.ok());
  // Only the live edge is listed: the retired one is filtered by valid_to, the orphan because it
  // has no decision chunk to supply its text.
  ASSERT_EQ(valid->size(), 1u);
  const EdgeRow& e = (*valid)[0];
  EXPECT_EQ(e.id, live);
  EXPECT_EQ(e.from_id, "d1");
  EXPECT_EQ(e.decision, "use redis");
  EXPECT_EQ(e.outcome, "fast");
  EXPECT_EQ(e.relation, "caused");
  // add_edge never sets confidence or discovered_by, so 0.5 and "llm_inferred" come from the
  // column defaults.
  EXPECT_DOUBLE_EQ(e.confidence, 0.5);
  EXPECT_EQ(e.discovered_by, "llm_inferred");
  EXPECT_EQ(e.event_time, 5);
  EXPECT_EQ(e.discovered_at, 6);
  EXPECT_FALSE(e.valid_to.has_value());

  auto got = get_edge(store(), retired);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->valid_to, 9);
  // get_edge hides the orphan just as it does an id that was never inserted, while count_edges
  // still counts all three raw rows.
  EXPECT_FALSE(get_edge(store(), orphan)->has_value());
  EXPECT_FALSE(get_edge(store(), 12345)->has_value());
  EXPECT_EQ(*count_edges(store()), 3);
  EXPECT_EQ(*count_chunks(store()), 2);
}

TEST_F(EdgesTest, MistypedColumnFailsTheListing) {
  add_edge();
  // Text in the confidence column fails the whole listing rather than skipping the row; index 6 is
  // confidence's position in the listing's result columns.
  exec("UPDATE causal_edges SET confidence = 'high'");
  auto valid = list_valid_edges(store());
  ASSERT_FALSE(valid.ok());
  EXPECT_EQ(valid.error().message(),
            "Query failed: Invalid column type Text at index: 6, name: confidence");
}

TEST_F(EdgesTest, FileOpenSeedsTheChunkSequence) {
  // Forty-one ids cycle through four forms, e.g. i = 40 gives "d1740" and i = 2 gives
  // "distill:1:2"; the expected 45 shows that the seed counts matching ids rather than parsing
  // their numbers.
  for (int i = 0; i < 41; ++i) {
    const char* forms[] = {"d17{}", "o17{}", "distill:1:{}", "DISTILL:x{}"};
    std::string id = fmt::format(fmt::runtime(forms[i % 4]), i);
    exec(fmt::format("INSERT INTO chunks (id, text, created_at) VALUES ('{}', 't', 1)", id));
  }
  // The test expects none of these to count except "dIsTiLl:q": a 'd' or 'o' prefix must be
  // lowercase and followed by a digit, and "distill" needs its colon.
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('c123', 't', 1), ('dx1', 't', 1), "
       "('d:', 't', 1), ('o/', 't', 1), ('distill', 't', 1), ('distillx:', 't', 1), "
       "('D1', 't', 1), ('dIsTiLl:q', 't', 1)");
  // Resetting the counter to 0 before reopening makes the count of stored ids decide the value.
  CHUNK_ID_SEQ.store(0);
  reopen();
  // 41 seeded ids, "dIsTiLl:q" (the distilled prefix matches in any case) and the two chunks of
  // the fixture ("d1", "o1"): the sequence starts after 44.
  EXPECT_EQ(CHUNK_ID_SEQ.load(), 45u);
  // A counter already above the stored count is not lowered by reopening, and opening an in-memory
  // store leaves it as it is.
  CHUNK_ID_SEQ.store(1000);
  reopen();
  EXPECT_EQ(CHUNK_ID_SEQ.load(), 1000u);
  auto mem = open_in_memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(CHUNK_ID_SEQ.load(), 1000u);
}

TEST_F(EdgesTest, CollectorsStopAtTheFirstBadRow) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  auto ok_rows = (*conn)->prepare("SELECT 1 UNION ALL SELECT 2");
  EXPECT_EQ(*collect_id_rows(**ok_rows), (std::vector<int64_t>{1, 2}));
  auto bad_rows = (*conn)->prepare("SELECT 1 UNION ALL SELECT NULL");
  // A NULL in the id column fails collect_id_rows instead of being skipped.
  EXPECT_FALSE(collect_id_rows(**bad_rows).ok());
  auto pairs = (*conn)->prepare("SELECT 'a', 'b' UNION ALL SELECT 'c', 'd'");
  auto got = collect_id_pair_rows(**pairs);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].first, "c");
}

// What stays live between two chunks after a retirement, read through the decision chunk's
// index rather than a scan of every live edge.
TEST_F(EdgesTest, PairLivenessNamesTheNewestLiveTwin) {
  // The outcome 'o2' allows a third d1 edge outside the d1→o1 pair, so max_edge_id can differ from
  // the pair's newest id.
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('o2', 'slow', 1)");
  const int64_t first = add_edge();
  const int64_t second = add_edge();
  exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
       "VALUES ('d1', 'o2', 'caused', 5, 6)");
  const int64_t other = scalar("SELECT MAX(id) FROM causal_edges");
  struct Case {
    const char* name;
    std::string retire;  // ids retired before the read
    int64_t live_max_id;
  };
  // live_max_id is the highest id among live d1→o1 edges, or 0 when none is live; max_edge_id
  // stays at 'other' in every case.
  const Case cases[] = {
      {"both twins live", "", second},
      {"the newer twin retired", std::to_string(second), first},
      {"both twins retired", fmt::format("{}, {}", first, second), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // valid_to is cleared before each case so a retirement from one case does not carry into the
    // next.
    exec("UPDATE causal_edges SET valid_to = NULL");
    if (!c.retire.empty()) {
      exec("UPDATE causal_edges SET valid_to = 9 WHERE id IN (" + c.retire + ")");
    }
    auto pair = read_pair_liveness(store(), "d1", "o1");
    ASSERT_TRUE(pair.ok()) << pair.error().to_string();
    EXPECT_EQ(pair->live_max_id, c.live_max_id);
    EXPECT_EQ(pair->max_edge_id, other);
  }
  // The reverse direction has no edges at all, which also gives 0.
  auto none = read_pair_liveness(store(), "o1", "d1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->live_max_id, 0);

  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // In EXPLAIN QUERY PLAN output, column 3 is the detail text; the first row must show a lookup
  // through idx_causal_from rather than a table scan.
  auto plan = (*conn)->prepare_uncached("EXPLAIN QUERY PLAN " + std::string(kPairLiveMaxSql));
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(*plan->step());
  EXPECT_NE(std::string(plan->text_view_at(3)).find("USING INDEX idx_causal_from"),
            std::string::npos)
      << plan->text_view_at(3);
}

// Each id is prefixed with '#' and joined by ", ", keeping duplicates and the minus sign.
TEST(JoinEdgeIds, RendersEveryIdInOrder) {
  struct Case {
    std::vector<int64_t> ids;
    const char* want;
  };
  for (const auto& c : {Case{{5}, "#5"}, Case{{3, 7}, "#3, #7"}, Case{{4, 4}, "#4, #4"},
                        Case{{-2}, "#-2"}}) {
    EXPECT_EQ(memory::join_edge_ids(c.ids), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::store

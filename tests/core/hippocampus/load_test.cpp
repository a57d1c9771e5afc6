/*
 * Loads the store's chunk, causal-edge, fact, pattern-edge and co-occurrence rows into a Graph and
 * checks how it comes out: node order, seeded q-values and tags, the CSR rows (row_ptr, col_idx
 * and the parallel edge arrays), fact hubs and token links. The fixture's helpers write rows by
 * splicing raw SQL, and load() runs load_graph on the fixture's store. Later tests cover a failing
 * load, the after-read callback of load_graph_from, and persist_q_values writing q-values back
 * after update_q_value changes them in memory.
 */
#include "core/hippocampus/load.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hippocampus/qvalue.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::hippocampus {
namespace {

class LoadGraphTest : public store::testing::StoreTest {
 protected:
  // Reports a failed load as a test failure but still returns an empty Graph, so the caller's
  // later checks run instead of dereferencing an error.
  Graph load() {
    auto g = load_graph(store());
    EXPECT_TRUE(g.ok()) << g.error().to_string();
    return g.ok() ? std::move(*g) : Graph();
  }
  // q is spliced in unquoted as an SQL expression, so a quoted string such as 'not a number' can
  // be stored to make the load fail.
  void chunk(const std::string& id, const std::string& text, int64_t created,
             const std::string& q = "0.5") {
    exec("INSERT INTO chunks (id, text, created_at, q_value) VALUES ('" + id + "', '" + text +
         "', " + std::to_string(created) + ", " + q + ")");
  }
  // tag and valid_to are SQL literals, so callers pass tags already quoted; a non-NULL valid_to
  // marks the edge inactive. discovered_at is always 0.
  void causal(const std::string& from, const std::string& to, const std::string& relation,
              double confidence, int64_t event_time, const std::string& tag = "NULL",
              const std::string& valid_to = "NULL") {
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
        "discovered_at, task_tag, valid_to) VALUES ('" +
        from + "', '" + to + "', '" + relation + "', " + std::to_string(confidence) + ", " +
        std::to_string(event_time) + ", 0, " + tag + ", " + valid_to + ")");
  }
  // created_at and updated_at are fixed at 1; a non-NULL valid_to makes the loader skip the fact.
  void fact(const std::string& key, const std::string& value, const std::string& scope,
            double confidence, const std::string& valid_to = "NULL") {
    exec(
        "INSERT INTO agent_facts (key, value, scope, confidence, created_at, updated_at, "
        "valid_to) VALUES ('" +
        key + "', '" + value + "', '" + scope + "', " + std::to_string(confidence) + ", 1, 1, " +
        valid_to + ")");
  }
};

TEST_F(LoadGraphTest, EmptyStore) {
  // Pins the clock so built_at can be compared to an exact value.
  clock::ScopedFakeClock fake(1700000000);
  Graph g = load();
  EXPECT_EQ(g.node_count, 0u);
  // The row array always holds node_count + 1 offsets, so even an empty graph has the single 0.
  EXPECT_EQ(g.row_ptr, std::vector<uint32_t>{0});
  EXPECT_EQ(g.built_at, 1700000000);
}

TEST_F(LoadGraphTest, CausalEdgesSeedTagsQValuesAndRowIds) {
  // Created at 30, 10, 20 and 40, so the load order is o1, o2, d1, o3 (indices 0 to 3).
  chunk("d1", "deploy cache", 30);
  chunk("o1", "latency dropped", 10);
  chunk("o2", "shipped release", 20, "0.7");
  chunk("o3", "ship again", 40);
  // Event times 1 to 4 fix the order in which edges are seen, which decides the seeded q-values
  // and which tag each node keeps.
  causal("d1", "o1", "caused", 0.5, 1, "'deploy'");
  causal("d1", "o2", "prevented", 0.8, 2, "NULL", "99");
  causal("o1", "o3", "enabled", 0.6, 3, "'ship'");
  causal("o2", "o3", "caused", 0.9, 4);

  Graph g = load();
  // Chunks by creation time.
  ASSERT_EQ(g.node_count, 4u);
  EXPECT_EQ(g.node_id(0), "o1");
  EXPECT_EQ(g.node_id(1), "o2");
  EXPECT_EQ(g.node_id(2), "d1");
  EXPECT_EQ(g.node_id(3), "o3");

  // d1: 0.5 stays after the 0.5 edge, then takes 0.8 from the invalidated edge; o2 keeps 0.7.
  EXPECT_FLOAT_EQ(g.q_values[2], 0.8f);
  EXPECT_FLOAT_EQ(g.q_values[1], 0.7f);
  // o1 starts at 0.5 and reaches 0.6 as the cause of the 0.6 edge to o3.
  EXPECT_FLOAT_EQ(g.q_values[0], 0.6f);
  // o1 was first the effect of a deploy edge, then the cause of a ship edge.
  EXPECT_EQ(*g.node_tag(0), "deploy");
  EXPECT_EQ(*g.node_tag(2), "deploy");
  EXPECT_EQ(*g.node_tag(3), "ship");
  // o2 only touches untagged edges, so it has no tag at all rather than an empty one.
  EXPECT_EQ(g.node_tag(1), nullptr);

  // d1's row: its two edges in event order.
  ASSERT_EQ(g.row_ptr[3] - g.row_ptr[2], 2u);
  const uint32_t p = g.row_ptr[2];
  // Index 0 is o1 and index 1 is o2; the prevented edge has valid_to 99, so it stays in the row
  // but is marked inactive.
  EXPECT_EQ(g.col_idx[p], 0u);
  EXPECT_EQ(g.edge_active[p], 1);
  EXPECT_EQ(g.col_idx[p + 1], 1u);
  EXPECT_EQ(g.edge_kind[p + 1], EdgeKind::kPrevented);
  EXPECT_EQ(g.edge_active[p + 1], 0);
  // edge_row_id holds the causal_edges rowid, 1 and 2 for the first two inserts.
  EXPECT_EQ(g.edge_row_id[p], 1);
  EXPECT_EQ(g.edge_row_id[p + 1], 2);
}

TEST_F(LoadGraphTest, FactsHubsPatternAndCoOccurrenceLinks) {
  // The chunks take indices 0 to 2; the hub and the fact nodes follow them.
  chunk("d1", "redis cluster failover drill", 1);
  chunk("o1", "failover drill passed", 2);
  chunk("d2", "other", 3);
  fact("deploy", "redis cluster failover", "user", 0.9);
  fact("owner", "alice", "user", 0.6);
  // This fact has valid_to 5, so there is no node fact:3 and no agent hub: 3 chunks, one hub and
  // two facts make the 6 nodes.
  fact("gone", "x", "agent", 0.6, "5");
  // Only the first row becomes an edge: the second has valid_to 9 and the third points to an id
  // with no node.
  exec(
      "INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, discovered_at, "
      "valid_to) VALUES ('d1', 'd2', 'similar_to', 0.7, 1, NULL), "
      "('d2', 'd1', 'repeated', 0.7, 1, 9), ('d1', 'ghost', 'refines', 0.7, 1, NULL)");
  exec(
      "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) VALUES "
      "('o1', 'd2', 0.4, 1)");

  Graph g = load();
  // Chunks, then the user hub right before its first fact, then the second fact.
  ASSERT_EQ(g.node_count, 6u);
  EXPECT_EQ(g.node_id(3), "scope:user");
  EXPECT_EQ(g.node_texts[3], "[user scope]");
  EXPECT_EQ(g.q_values[3], 0.5f);
  EXPECT_EQ(g.created_at[3], 0);
  // Fact node ids are fact: plus the agent_facts rowid.
  const uint32_t f1 = *g.find("fact:1");
  EXPECT_EQ(f1, 4u);
  EXPECT_EQ(g.node_texts[f1], "deploy: redis cluster failover");
  EXPECT_EQ(*g.node_tag(f1), "deploy");
  EXPECT_EQ(*g.node_scope(f1), "user");
  EXPECT_FLOAT_EQ(g.q_values[f1], 0.9f);
  EXPECT_FALSE(g.find("fact:3").has_value());

  // The hub links both facts with kind no_effect.
  ASSERT_EQ(g.row_ptr[4] - g.row_ptr[3], 2u);
  EXPECT_EQ(g.edge_kind[g.row_ptr[3]], EdgeKind::kNoEffect);
  EXPECT_EQ(g.edge_signed[g.row_ptr[3]], 0.0f);

  // d1: live pattern edge then the token link to fact:1 (redis, cluster, failover: 3 shared).
  const uint32_t d1 = *g.find("d1");
  ASSERT_EQ(g.row_ptr[d1 + 1] - g.row_ptr[d1], 2u);
  EXPECT_EQ(g.edge_kind[g.row_ptr[d1]], EdgeKind::kMeta);
  // Pattern edges carry their confidence scaled by 0.6: 0.7 * 0.6 = 0.42.
  EXPECT_FLOAT_EQ(g.edge_signed[g.row_ptr[d1]], 0.7f * 0.6f);
  EXPECT_EQ(g.edge_kind[g.row_ptr[d1] + 1], EdgeKind::kFact);
  EXPECT_EQ(g.col_idx[g.row_ptr[d1] + 1], f1);
  EXPECT_FLOAT_EQ(g.edge_weight[g.row_ptr[d1] + 1], 0.6f);
  // Only causal edges carry a row id; edges of other kinds hold 0.
  EXPECT_EQ(g.edge_row_id[g.row_ptr[d1]], 0);
  // o1 shares only "failover" and "drill": its co-occurrence row is all it has.
  const uint32_t o1 = *g.find("o1");
  // o1 shares a single word with fact:1, too few for a fact link.
  ASSERT_EQ(g.row_ptr[o1 + 1] - g.row_ptr[o1], 1u);
  EXPECT_EQ(g.edge_kind[g.row_ptr[o1]], EdgeKind::kCoOccurrence);
  EXPECT_FLOAT_EQ(g.edge_weight[g.row_ptr[o1]], 0.4f);
  EXPECT_EQ(g.cooccurrence_positions.size(), 1u);
  // Fact nodes are not in the token postings.
  for (uint32_t n : g.token_postings.at("redis")) EXPECT_EQ(n, d1);
}

TEST_F(LoadGraphTest, OptionalTablesMayBeMissing) {
  chunk("d1", "a", 1);
  // The load still succeeds with both the pattern and co-occurrence tables dropped.
  exec("DROP TABLE meta_causal_edges; DROP TABLE cooccurrence_edges;");
  EXPECT_EQ(load().node_count, 1u);
}

TEST_F(LoadGraphTest, BadColumnFailsWholeLoad) {
  chunk("d1", "a", 1);
  // Storing q_value as text makes one column unreadable, and no partial graph comes back.
  chunk("d2", "b", 2, "'not a number'");
  auto g = load_graph(store());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().code(), ErrorCode::kDatabase);
  // The connection went back without an open transaction.
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d3', 'c', 3)");
}

TEST_F(LoadGraphTest, AfterReadRunsOnceTheSnapshotIsGone) {
  chunk("d1", "a", 1);
  chunk("o1", "b", 2);
  // Checks out its own connection so the callback can inspect autocommit on the same connection
  // the load used.
  auto conn = store::checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  int calls = 0;
  bool in_transaction = true;
  auto g = load_graph_from(conn->conn(), [&] {
    ++calls;
    // autocommit is on only after the read transaction has ended, so this records whether the
    // snapshot was still open.
    in_transaction = !conn->conn().autocommit();
  });
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  EXPECT_EQ(g->node_count, 2u);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(in_transaction);
  // Not called when the read fails.
  chunk("d2", "c", 3, "'not a number'");
  calls = 0;
  EXPECT_FALSE(load_graph_from(conn->conn(), [&] { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(LoadGraphTest, PersistQValuesWritesWidenedFloats) {
  chunk("d1", "a", 1);
  chunk("o1", "b", 2);
  fact("k", "v", "user", 0.9);
  Graph g = load();
  // Both a chunk and a fact q-value change, but only the chunk has a row to write to.
  ASSERT_TRUE(update_q_value(g, "d1", 0.1f, 0.9f));
  ASSERT_TRUE(update_q_value(g, "fact:1", 0.1f, 0.9f));
  ASSERT_TRUE(persist_q_values(g, store()).ok());
  // 0.550000011920929 is the float nearest 0.55 widened to double, so the stored value is the
  // float itself, not the decimal 0.55.
  EXPECT_EQ(*text("SELECT printf('%.15f', q_value) FROM chunks WHERE id = 'd1'"),
            "0.550000011920929");
  EXPECT_EQ(*text("SELECT printf('%.15f', q_value) FROM chunks WHERE id = 'o1'"),
            "0.500000000000000");
}

TEST_F(LoadGraphTest, PersistQValuesWritesEveryChunkNodeAndNothingElse) {
  // Ids inserted out of order, so table order, id order and hash order all differ.
  for (int k = 0; k < 300; ++k) {
    // 7919 shares no factor with 300, so n visits each value from 0 to 299 exactly once, in
    // scattered order; q is 0.001 * (37n mod 1000), so n = 5 gives 0.185.
    const int n = (k * 7919) % 300;
    chunk("c" + std::to_string(n), "text " + std::to_string(n), n,
          std::to_string(0.001 * ((n * 37) % 1000)));
  }
  // A chunk row whose id matches the fact node id below; its value must stay as inserted.
  chunk("fact:1", "a chunk row named like a fact", 400, "0.25");
  fact("k", "v", "user", 0.9);
  Graph g = load();
  for (int n : {0, 5, 17, 299}) {
    ASSERT_TRUE(update_q_value(g, "c" + std::to_string(n), 0.3f, 0.9f));
  }
  // Inserted after the load, so it is not a graph node and must stay untouched.
  chunk("late", "written after the load", 500, "0.125");
  ASSERT_TRUE(persist_q_values(g, store()).ok());
  for (int n = 0; n < 300; ++n) {
    const std::string id = "c" + std::to_string(n);
    const double written = g.q_values[*g.find(id)];
    // {:.17g} prints the double precisely enough to round-trip, so SQLite's equality gives 1 only
    // if the stored value is the widened float.
    EXPECT_EQ(*text(fmt::format("SELECT q_value = {:.17g} FROM chunks WHERE id = '{}'", written,
                                id)),
              "1")
        << id;
  }
  EXPECT_EQ(*text("SELECT q_value FROM chunks WHERE id = 'fact:1'"), "0.25");
  EXPECT_EQ(*text("SELECT q_value FROM chunks WHERE id = 'late'"), "0.125");
}

}  // namespace
}  // namespace tarnwick::hippocampus

/*
 * Checks the store's listing queries against rows written straight into the tables: how recent
 * edges are ordered, cut and limited, which edges count as influenced by an edge id, and how fork
 * rows are read one at a time from a statement with a fixed column layout.
 */
#include "core/store/listings.hpp"

#include <gtest/gtest.h>

#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class ListingsTest : public StoreTest {
 protected:
  // Inserts an edge with discovered_at 1 and returns its id as the table's largest; `influenced`
  // and `valid_to` are spliced in as SQL literals, so a JSON list must arrive already quoted and
  // the default "NULL" leaves the column empty.
  int64_t edge(const std::string& from, const std::string& to, int64_t event_time,
               const std::string& influenced = "NULL", const std::string& valid_to = "NULL") {
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
        "influenced_by, valid_to) VALUES ('" +
        from + "', '" + to + "', 'caused', " + std::to_string(event_time) + ", 1, " + influenced +
        ", " + valid_to + ")");
    return scalar("SELECT MAX(id) FROM causal_edges");
  }
  void chunk(const std::string& id, const std::string& text) {
    // The text is spliced in unescaped, so it must hold no single quote.
    exec("INSERT INTO chunks (id, text, created_at) VALUES ('" + id + "', '" + text + "', 1)");
  }
};

TEST_F(ListingsTest, RecentEdgesCutAndOrder) {
  const std::string eighty(80, 'a');
  const std::string eighty_one(81, 'b');
  // 81 characters of three bytes each, 243 bytes, so the cut must count characters and keep 80 of
  // them, not 80 bytes.
  std::string han;
  for (int i = 0; i < 81; ++i) han += "\xe4\xb8\xad";  // 中
  chunk("d80", eighty);
  chunk("d81", eighty_one);
  chunk("dh", han);
  chunk("o", "ok");
  edge("d80", "o", 1);
  edge("d81", "o", 5, "NULL", "9");  // retired edges are listed too
  edge("dh", "o", 3);
  edge("d80", "o", 2);
  edge("d80", "o", 4);

  // Edges come newest event time first, 5 (d81), 4 (d80), 3 (dh), so a limit of 3 drops event
  // times 1 and 2.
  auto top = recent_edges(store(), 3);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 3u);
  // A decision over 80 characters keeps its first 80 and gains "..."; one of exactly 80 stays
  // whole.
  EXPECT_EQ((*top)[0].decision, std::string(80, 'b') + "...");
  EXPECT_EQ((*top)[0].decision_id, "d81");
  EXPECT_EQ((*top)[1].decision, eighty);
  std::string han_cut;
  for (int i = 0; i < 80; ++i) han_cut += "\xe4\xb8\xad";
  EXPECT_EQ((*top)[2].decision, han_cut + "...");
  EXPECT_EQ((*top)[2].outcome, "ok");
  EXPECT_EQ((*top)[2].relation, "caused");
  EXPECT_FALSE((*top)[2].task_tag.has_value());

  // A negative limit lists every edge.
  auto all = recent_edges(store(), -1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(ListingsTest, InfluencedDecisionsSkipMalformedLists) {
  chunk("d", "decide");
  chunk("o", "result");
  edge("d", "o", 1);                             // 1
  int64_t live = edge("d", "o", 1, "'[4, 1]'");  // lists 1
  edge("d", "o", 1, "'[1]'", "9");               // retired
  edge("d", "o", 1, "'not json'");               // must not break the query
  edge("d", "o", 1, "'[\"1\"]'");                // a string is no id
  edge("d", "o", 1, "'[]'");
  int64_t twice = edge("d", "o", 1, "'[1,1]'");
  // Edge 1 is listed by the live edge, once for each of the two entries of the edge listing it
  // twice, and not by the retired edge, the string "1", the empty list or the text that is not
  // JSON.
  auto rows = influenced_decisions(store(), 1);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, live);
  EXPECT_EQ((*rows)[1].id, twice);
  EXPECT_EQ((*rows)[2].id, twice);
  EXPECT_EQ((*rows)[0].decision, "decide");
  EXPECT_EQ((*rows)[0].outcome, "result");
}

TEST_F(ListingsTest, ForkRows) {
  chunk("da", "A");
  chunk("db", "B");
  chunk("o", "out");
  int64_t a = edge("da", "o", 1);
  int64_t b = edge("db", "o", 1);
  exec(
      "UPDATE causal_edges SET context_fingerprint = 'fp', outcome_polarity = 'positive' "
      "WHERE id = " +
      std::to_string(a));
  exec("INSERT INTO decision_forks (edge_id_a, edge_id_b, discovered_at) VALUES (" +
       std::to_string(a) + ", " + std::to_string(b) + ", 1)");
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  const char* sql =
      "SELECT f.id, f.edge_id_a, f.edge_id_b, ea.context_fingerprint, da.text, oa.text, "
      "ea.relation, ea.outcome_polarity, db.text, ob.text, eb.relation, eb.outcome_polarity "
      "FROM decision_forks f JOIN causal_edges ea ON ea.id = f.edge_id_a "
      "JOIN causal_edges eb ON eb.id = f.edge_id_b JOIN chunks da ON da.id = ea.from_id "
      "JOIN chunks oa ON oa.id = ea.to_id JOIN chunks db ON db.id = eb.from_id "
      "JOIN chunks ob ON ob.id = eb.to_id";
  auto stmt = (*conn)->prepare(sql);
  // Each call reads the statement's next row into one fork; an empty result marks the end.
  auto row = collect_fork_rows(**stmt);
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->context_fingerprint, "fp");
  EXPECT_EQ((*row)->decision_a, "A");
  EXPECT_EQ((*row)->decision_b, "B");
  EXPECT_EQ((*row)->polarity_a, "positive");
  EXPECT_FALSE((*row)->polarity_b.has_value());
  auto end = collect_fork_rows(**stmt);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());

  // A missing fingerprint is a read error.
  (*stmt)->reset();
  // The reset lets this update run before the statement steps again, so the same row now comes
  // back without a fingerprint.
  ASSERT_TRUE((*conn)->exec("UPDATE causal_edges SET context_fingerprint = NULL").ok());
  EXPECT_FALSE(collect_fork_rows(**stmt).ok());
}

}  // namespace
}  // namespace tarnwick::store

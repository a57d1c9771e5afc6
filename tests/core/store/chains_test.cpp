/*
 * Tests the store's causal-chain queries: backward walks from edges whose end text matches a
 * LIKE-style pattern, forward walks from seed decisions, and cosine-ranked search over edge
 * embeddings. Each test builds a small graph through the CausalTest fixture's decision, chunk and
 * edge helpers, runs a query, and checks the edge ids, the order of hops, their confidences and
 * the access counts the queries bump.
 */
#include "core/store/chains.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/store/vectors.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::store {
namespace {

using causal_testing::CausalTest;
using causal_testing::EdgeSpec;

// Reduces a chain to its edge ids in hop order, so a whole chain compares in one EXPECT_EQ.
std::vector<int64_t> edge_ids(const Chain& chain) {
  std::vector<int64_t> ids;
  for (const auto& h : chain) ids.push_back(h.edge_id);
  return ids;
}

class ChainsTest : public CausalTest {
 protected:
  // d0 → o0 ⇒ d1 → o1 ⇒ d2 → o2 ("crash"), bridges outcome → later decision.
  void three_episodes() {
    // decision("n", …) yields an edge from chunk dn to chunk on; the tests use the returned id for
    // that d→o edge.
    e0 = decision("0", "enable cache", "stale reads", {.confidence = 0.9});
    e1 = decision("1", "flush cache on write", "slow writes", {.confidence = 0.9});
    e2 = decision("2", "batch writes", "CRASH on shutdown",
                  {.confidence = 0.8, .polarity = "negative"});
    b01 = edge({.from = "o0", .to = "d1", .confidence = 1.0});
    b12 = edge({.from = "o1", .to = "d2", .confidence = 1.0});
  }
  // These stay 0 until three_episodes() runs, so only tests that call it may use them.
  int64_t e0 = 0, e1 = 0, e2 = 0, b01 = 0, b12 = 0;  // set by three_episodes()
};

TEST_F(ChainsTest, BackwardWalkYieldsEveryPrefixDeepestFirst) {
  three_episodes();
  // Only o2's text matches "crash", whatever its case. The deepest walk has five hops, giving
  // prefixes of 5, 4, 3 and 2 hops; the one-hop chain is left out.
  auto chains = query_cause_chains(store(), "crash", 5, 0.5);
  ASSERT_TRUE(chains.ok()) << chains.error().to_string();
  ASSERT_EQ(chains->size(), 4u);
  EXPECT_EQ(edge_ids((*chains)[0]), (std::vector<int64_t>{e2, b12, e1, b01, e0}));
  EXPECT_EQ(edge_ids((*chains)[1]), (std::vector<int64_t>{e2, b12, e1, b01}));
  EXPECT_EQ(edge_ids((*chains)[2]), (std::vector<int64_t>{e2, b12, e1}));
  EXPECT_EQ(edge_ids((*chains)[3]), (std::vector<int64_t>{e2, b12}));

  const auto& deep = (*chains)[0];
  for (size_t i = 0; i < deep.size(); ++i) EXPECT_EQ(deep[i].hop, i + 1);
  EXPECT_EQ(deep[0].from_id, "d2");
  EXPECT_EQ(deep[0].from_text, "batch writes");
  EXPECT_EQ(deep[0].to_text, "CRASH on shutdown");
  EXPECT_EQ(deep[0].polarity, "negative");
  EXPECT_EQ(deep[1].polarity, std::nullopt);
  EXPECT_EQ(deep[1].relation, "caused");
  // chain_confidence multiplies the confidences hop by hop: hop 3 is 0.8 × 1.0 × 0.9 = 0.72, and
  // hop 5 is 0.72 × 1.0 × 0.9 = 0.648.
  EXPECT_DOUBLE_EQ(deep[2].chain_confidence, 0.8 * 1.0 * 0.9);
  EXPECT_DOUBLE_EQ(deep[4].chain_confidence, 0.8 * 0.9 * 0.9);

  // Depth limit, confidence floor, and the depth-2 minimum.
  auto two = query_cause_chains(store(), "crash", 2, 0.5);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].size(), 2u);
  // A depth of 1 can only yield a one-hop chain, which is below the two-hop minimum, so nothing
  // comes back.
  auto one = query_cause_chains(store(), "crash", 1, 0.0);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->empty());
  // 0.8 × 1.0 × 0.9 = 0.72 passes a floor of exactly 0.72; the fifth hop (0.648) does not.
  auto floor = query_cause_chains(store(), "crash", 5, 0.72);
  ASSERT_TRUE(floor.ok());
  // Hop 4 keeps 0.72 because b01 has confidence 1.0, so the 4-, 3- and 2-hop chains pass and the
  // 5-hop one does not.
  ASSERT_EQ(floor->size(), 3u);
  EXPECT_EQ(floor->front().size(), 4u);
}

TEST_F(ChainsTest, MatchingIsLikeAndSkipsInvalidatedEdges) {
  three_episodes();
  struct Case {
    const char* pattern;
    size_t chains;
  } cases[] = {{"crash", 4},   {"CrAsH", 4}, {"cr_sh", 4},
               {"on%down", 4}, {"", 10},     {"nothing matches", 0}};
  // The empty pattern matches the end of every edge. Chains of two or more hops end at o2, d2, o1
  // and d1, giving 4 + 3 + 2 + 1 = 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto chains = query_cause_chains(store(), c.pattern, 5, 0.5);
    ASSERT_TRUE(chains.ok());
    EXPECT_EQ(chains->size(), c.chains);
  }
  // With b12 out of date, e2 links back to nothing, and a one-hop chain falls below the minimum.
  exec("UPDATE causal_edges SET valid_to = 1 WHERE id = " + std::to_string(b12));
  auto chains = query_cause_chains(store(), "crash", 5, 0.5);
  ASSERT_TRUE(chains.ok());
  EXPECT_TRUE(chains->empty());
}

TEST_F(ChainsTest, ReturnedEdgesGetTheirAccessBump) {
  three_episodes();
  auto chains = query_cause_chains(store(), "crash", 2, 0.5);
  ASSERT_TRUE(chains.ok());
  // Depth 2 returns only the chain e2, b12, so only those two edges are bumped; e0 is never
  // returned.
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = " + std::to_string(e2)), 1);
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = " + std::to_string(b12)), 1);
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = " + std::to_string(e0)), 0);
}

TEST_F(ChainsTest, MissingChunkLeavesBothTextsEmpty) {
  three_episodes();
  // Foreign keys are switched off so that a chunk still referenced by edges can be deleted.
  exec("PRAGMA foreign_keys = OFF; DELETE FROM chunks WHERE id = 'd1'; PRAGMA foreign_keys = ON;");
  auto chains = query_cause_chains(store(), "crash", 3, 0.5);
  ASSERT_TRUE(chains.ok());
  ASSERT_FALSE(chains->empty());
  const auto& chain = (*chains)[0];
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[2].from_id, "d1");
  EXPECT_EQ(chain[2].from_text, "");
  EXPECT_EQ(chain[2].to_text, "");  // o1 exists, but one missing end empties both
  EXPECT_EQ(chain[1].from_text, "slow writes");
  EXPECT_EQ(chain[1].to_text, "batch writes");

  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // hop_end_texts fails outright when an end chunk is missing. The chain query turns that failure
  // into empty texts for that one hop.
  auto texts = hop_end_texts(**conn, "o1", "d1");
  ASSERT_FALSE(texts.ok());
  auto found = hop_end_texts(**conn, "d0", "o0");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->first, "enable cache");
  EXPECT_EQ(found->second, "stale reads");
}

// Bridges make cycles of certain edges; a walk must end without revisiting a node, whatever depth
// the caller asks for.
TEST_F(ChainsTest, CyclesAndHugeDepthsEndPromptly) {
  // Every ordered pair of the 14 nodes is joined by an edge, and a self-loop is added, so the
  // number of paths explodes.
  const int kNodes = 14;
  for (int i = 0; i < kNodes; ++i) {
    chunk("n" + std::to_string(i), i == 0 ? "fatal error" : "step " + std::to_string(i));
  }
  for (int i = 0; i < kNodes; ++i) {
    for (int j = 0; j < kNodes; ++j) {
      if (i != j)
        edge({.from = "n" + std::to_string(i), .to = "n" + std::to_string(j), .confidence = 1.0});
    }
  }
  chunk("self", "error loop");
  edge({.from = "self", .to = "self", .confidence = 1.0});

  const auto start = std::chrono::steady_clock::now();
  // "error" matches both n0 ("fatal error") and "error loop", so there are two start points for
  // each walk.
  auto chains = query_cause_chains(store(), "error", 1'000'000, 0.0);
  auto forward =
      query_forward_chains(store(), {ForwardSeeds::Kind::kDecisionIds, {"n0", "self"}}, 1'000'000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(chains.ok()) << chains.error().to_string();
  ASSERT_TRUE(forward.ok()) << forward.error().to_string();
  EXPECT_LT(elapsed, std::chrono::seconds(20));

  for (const auto* list : {&*chains, &*forward}) {
    // Both lists stop at 50 chains, however many acyclic paths exist.
    ASSERT_EQ(list->size(), 50u);
    for (const auto& chain : *list) {
      EXPECT_LE(chain.size(), kMaxChainDepth);
      std::set<std::string> nodes{chain.front().to_id};
      // Backward chains list the node each hop came from, forward chains the node it reaches.
      // Together with the first hop's two ends, a k-hop chain with no repeats has exactly k + 1
      // distinct nodes.
      for (const auto& hop : chain) nodes.insert(list == &*chains ? hop.from_id : hop.to_id);
      nodes.insert(chain.front().from_id);
      EXPECT_EQ(nodes.size(), chain.size() + 1) << "a node repeats on a chain";
    }
  }
  // The depth of a million that was asked for is clamped to kMaxChainDepth.
  EXPECT_EQ(chains->front().size(), kMaxChainDepth);
}

TEST_F(ChainsTest, ForwardChainsFollowCausalRelationsOnly) {
  const int64_t a =
      decision("a", "deploy on friday", "outage", {.confidence = 0.9, .polarity = "negative"});
  chunk("db", "roll back");
  chunk("ob", "service restored");
  const int64_t bridge = edge({.from = "oa", .to = "db", .confidence = 0.8});
  const int64_t b = edge({.from = "db", .to = "ob", .confidence = 0.9});
  // Never hops: associations, no_effect, and edges below 0.3.
  decision("x", "unrelated", "noise", {});
  edge({.from = "oa", .to = "dx", .confidence = 0.9, .relation = "co_occurrence"});
  edge({.from = "oa", .to = "dx", .confidence = 0.9, .relation = "no_effect"});
  edge({.from = "ob", .to = "dx", .confidence = 0.2});
  // A relation with this spelling is only accepted while check constraints are ignored; like the
  // other edges above, it must never be followed.
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at)"
      " VALUES ('oa', 'dx', 'co-occurrence', 0.9, 1, 1);"
      "PRAGMA ignore_check_constraints = OFF;");

  // The seed "da" appears twice, yet each chain comes back once. Forward results keep one-hop
  // chains, giving prefixes of 3, 2 and 1 hops.
  auto chains = forward_chains_from_decisions(store(), std::vector<std::string>{"da", "da"}, 3);
  ASSERT_TRUE(chains.ok()) << chains.error().to_string();
  ASSERT_EQ(chains->size(), 3u);
  EXPECT_EQ(edge_ids((*chains)[0]), (std::vector<int64_t>{a, bridge, b}));
  EXPECT_EQ(edge_ids((*chains)[1]), (std::vector<int64_t>{a, bridge}));
  EXPECT_EQ(edge_ids((*chains)[2]), (std::vector<int64_t>{a}));
  EXPECT_EQ((*chains)[0][2].to_text, "service restored");

  // The pattern matches "deploy on friday" without regard to case; depth 2 yields the 2-hop and
  // 1-hop chains.
  auto by_text =
      query_forward_chains(store(), {ForwardSeeds::Kind::kDecisionTextLike, {"%FRIDAY%"}}, 2);
  ASSERT_TRUE(by_text.ok());
  ASSERT_EQ(by_text->size(), 2u);
  EXPECT_EQ(by_text->front().size(), 2u);

  // An empty seed list is not an error; it simply yields no chains.
  auto none = forward_chains_from_decisions(store(), {}, 3);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ChainsTest, SemanticSearchRanksByCosine) {
  const int64_t s1 = decision("1", "a", "b");
  const int64_t s2 = decision("2", "c", "d");
  const int64_t s3 = decision("3", "e", "f");
  const int64_t s4 = decision("4", "g", "h");
  const int64_t s5 = decision("5", "i", "j");
  const std::vector<float> q{1.0f, 0.0f};
  ASSERT_TRUE(upsert_edge_embedding(store(), s1, "m", std::vector<float>{0.0f, 1.0f}).ok());
  ASSERT_TRUE(upsert_edge_embedding(store(), s2, "m", std::vector<float>{1.0f, 1.0f}).ok());
  ASSERT_TRUE(upsert_edge_embedding(store(), s3, "m", std::vector<float>{1.0f, 0.0f, 0.0f}).ok());
  ASSERT_TRUE(upsert_edge_embedding(store(), s4, "m", std::vector<float>{2.0f, 0.0f}).ok());
  exec("INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (" +
       std::to_string(s5) + ", 'm', x'000000', 0)");

  // Scores against q = [1, 0]: s4 [2, 0] gives 1.0, s2 [1, 1] gives 1/√2 ≈ 0.7071, and s1 [0, 1]
  // gives 0. s3 has a different length and also scores 0. s5's three bytes do not hold a whole
  // float.
  auto hits = semantic_search_edges(store(), q, 10);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  std::vector<int64_t> ids;
  for (const auto& h : *hits) ids.push_back(h.edge.id);
  // A vector of another length scores 0, ties stay in id order, the short blob is skipped.
  EXPECT_EQ(ids, (std::vector<int64_t>{s4, s2, s1, s3}));
  EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0);
  EXPECT_NEAR((*hits)[1].score, 0.7071067811865475, 1e-12);
  EXPECT_EQ((*hits)[1].edge.decision, "c");

  auto top = semantic_search_edges(store(), q, 1);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  exec("UPDATE causal_edges SET valid_to = 5 WHERE id = " + std::to_string(s4));
  auto after = semantic_search_edges(store(), q, 1);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().edge.id, s2);
  // s2 is now bumped twice: once in the first search, which returned it among all hits, and once
  // here. The top-1 search in between returned only s4.
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = " + std::to_string(s2)), 2);
}

}  // namespace
}  // namespace tarnwick::store

#include "core/hippocampus/spread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <utility>

#include "core/hippocampus/update.hpp"
#include "core/util/clock.hpp"
#include "tests/core/hippocampus/graph_fixture.hpp"

namespace tarnwick::hippocampus {
namespace {

using testing::chunk;
using testing::edge;
using testing::link;
using testing::numbered;

const ActivatedNode* find_node(const std::vector<ActivatedNode>& r, uint32_t node) {
  for (const auto& a : r) {
    if (a.node == node) return &a;
  }
  return nullptr;
}

TEST(SpreadTest, SeedValueFollowsQValue) {
  for (float q : {0.5f, 0.0f, 1.0f}) {
    SCOPED_TRACE(q);
    Graph g = build_graph({chunk("a", "a", 0, q)}, {});
    clock::ScopedFakeClock fake(1234);
    auto r = spread_activation(g, {0}, Direction::kForward, false);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].activation, 0.5f + 0.5f * q);
    EXPECT_EQ(r[0].hop, 0);
    EXPECT_FALSE(r[0].kind.has_value());
    EXPECT_EQ(g.last_activated[0], 1234);
  }
}

TEST(SpreadTest, ChainDecaysPerHopAndStopsAtFiveRounds) {
  Graph g = build_graph(numbered(3), {link(0, 1, EdgeKind::kCaused, 0.9f), link(1, 2)});
  auto r = spread_activation(g, {0}, Direction::kForward, false);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[1].activation, 0.4725f);
  EXPECT_EQ(r[1].hop, 1);
  EXPECT_EQ(r[1].source, 0u);
  EXPECT_EQ(r[1].kind, EdgeKind::kCaused);
  EXPECT_FLOAT_EQ(r[2].activation, 0.33075f);
  EXPECT_EQ(r[2].hop, 2);

  // From a seed at 1.0 a chain of weight 1 stays above 0.1 for six hops; only five rounds run.
  std::vector<EdgeRecord> chain;
  for (size_t i = 0; i < 7; ++i) chain.push_back(link(i, i + 1));
  auto nodes = numbered(8);
  nodes[0].q_value = 1.0f;
  Graph long_chain = build_graph(nodes, chain);
  r = spread_activation(long_chain, {0}, Direction::kForward, false);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_FLOAT_EQ(r[5].activation, 0.16807f);
  EXPECT_EQ(r[5].hop, 5);
  EXPECT_EQ(find_node(r, 6), nullptr);
}

TEST(SpreadTest, PreventedIsNegativeAndRanksByMagnitude) {
  auto nodes = numbered(3);
  nodes[0].q_value = 1.0f;
  Graph g = build_graph(
      nodes, {link(0, 1, EdgeKind::kCaused, 0.2f / 0.7f), link(0, 2, EdgeKind::kPrevented, 1.0f)});
  auto r = spread_activation(g, {0}, Direction::kForward, false);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].node, 2u);
  EXPECT_FLOAT_EQ(r[1].activation, -0.21f);
  EXPECT_EQ(r[1].kind, EdgeKind::kPrevented);
  EXPECT_EQ(r[2].node, 1u);
  EXPECT_NEAR(r[2].activation, 0.2f, 1e-6);
}

TEST(SpreadTest, FactAndCoOccurrenceLinksShareTheActivation) {
  auto nodes = numbered(6);
  nodes[0].q_value = 1.0f;
  Graph g = build_graph(
      nodes, {link(0, 1, EdgeKind::kFact, 1.0f), link(0, 2, EdgeKind::kFact, 1.0f),
              link(0, 3, EdgeKind::kCoOccurrence, 1.0f), link(0, 4, EdgeKind::kCaused, 1.0f),
              link(0, 5, EdgeKind::kFact, 1.0f, false)});
  // An added fact edge neither shares nor counts in the share.
  const uint32_t extra = ensure_node(g, chunk("x", "x"));
  add_edge(g, 0, extra, EdgeKind::kFact, 1.0f);
  auto r = spread_activation(g, {0}, Direction::kForward, false);
  EXPECT_FLOAT_EQ(find_node(r, 1)->activation, 1.0f / 3.0f * 0.8f * 0.7f);
  EXPECT_FLOAT_EQ(find_node(r, 3)->activation, 1.0f / 3.0f * 0.7f);
  EXPECT_FLOAT_EQ(find_node(r, 4)->activation, 0.7f);
  EXPECT_FLOAT_EQ(find_node(r, extra)->activation, 0.8f * 0.7f);
  EXPECT_EQ(find_node(r, 5), nullptr);  // inactive
}

TEST(SpreadTest, RoundsRecomputeFromLatestActivations) {
  // s -> t reaches 0.4 in round 1; s -> m -> t adds 0.1 in round 2 for 0.5 at hop 2.
  auto nodes = numbered(3);
  nodes[0].q_value = 1.0f;
  Graph g = build_graph(nodes, {link(0, 2, EdgeKind::kCaused, 0.4f / 0.7f), link(0, 1),
                                link(1, 2, EdgeKind::kCaused, 0.1f / 0.49f)});
  auto r = spread_activation(g, {0}, Direction::kForward, false);
  const ActivatedNode* t = find_node(r, 2);
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(t->activation, 0.5f, 1e-6);
  EXPECT_EQ(t->hop, 2);
  EXPECT_EQ(t->source, 0u);  // the stronger of the round's two contributions
}

TEST(SpreadTest, SeedTakesLargerContributionAndEarlyStop) {
  // Seeds a (1.0) and b (0.5); a -> b raises b to 0.7 at hop 1 but reaches nobody new, so
  // round 2 never runs and c (0.0875 in round 1, 0.1225 had round 2 run) stays out.
  std::vector<NodeRecord> nodes = {chunk("a", "a", 0, 1.0f), chunk("b", "b", 0, 0.0f),
                                   chunk("c", "c")};
  Graph g = build_graph(
      nodes, {edge("a", "b", EdgeKind::kCaused, 1.0f), edge("b", "c", EdgeKind::kCaused, 0.25f)});
  auto r = spread_activation(g, {0, 1}, Direction::kForward, false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FLOAT_EQ(r[1].activation, 0.7f);
  EXPECT_EQ(r[1].hop, 1);
  EXPECT_EQ(r[1].kind, EdgeKind::kCaused);
  EXPECT_EQ(r[1].source, 0u);
}

TEST(SpreadTest, HubLinksCarryNothingAndRetiredNodesPassActivationOn) {
  std::vector<NodeRecord> nodes = {chunk("c1", "c1", 0, 1.0f),
                                   testing::fact("fact:1", "k: v", "user"), chunk("c2", "c2"),
                                   chunk("scope:user", "[user scope]", 0, 1.0f)};
  Graph g = build_graph(nodes, {edge("scope:user", "fact:1", EdgeKind::kNoEffect, 0.9f),
                                edge("c1", "fact:1", EdgeKind::kFact, 1.0f),
                                edge("fact:1", "c2", EdgeKind::kFact, 1.0f)});
  auto from_hub = spread_activation(g, {3}, Direction::kForward, false);
  EXPECT_EQ(from_hub.size(), 1u);

  g.retired.insert(1);
  auto r = spread_activation(g, {0}, Direction::kForward, false);
  EXPECT_EQ(find_node(r, 1), nullptr);
  const ActivatedNode* c2 = find_node(r, 2);
  ASSERT_NE(c2, nullptr);
  EXPECT_FLOAT_EQ(c2->activation, 0.56f * 0.8f * 0.7f);
  EXPECT_EQ(c2->hop, 2);
}

TEST(SpreadTest, ReverseWalksIncomingEdges) {
  // n0 -caused 0.9-> n1 <-enabled 1.0- n2, n1 -> n3; reverse from the outcome n1.
  Graph g = build_graph(numbered(4), {link(0, 1, EdgeKind::kCaused, 0.9f),
                                      link(2, 1, EdgeKind::kEnabled), link(1, 3)});
  auto r = spread_activation(g, {1}, Direction::kReverse, false);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].node, 0u);
  EXPECT_EQ(r[1].source, 1u);
  EXPECT_FLOAT_EQ(r[1].activation, 0.4725f);
  EXPECT_EQ(r[2].node, 2u);
  EXPECT_FLOAT_EQ(r[2].activation, 0.2625f);
  EXPECT_EQ(find_node(r, 3), nullptr);  // an effect, not a cause
}

TEST(SpreadTest, LearningDecaysSlowlyAndRewardsCoActivatedPairs) {
  std::vector<NodeRecord> nodes = {chunk("a", "a"), chunk("b", "b"), chunk("c", "c")};
  Graph g = build_graph(nodes, {edge("a", "b", EdgeKind::kCoOccurrence, 0.2f),
                                edge("a", "c", EdgeKind::kCoOccurrence, 0.2f)});
  auto r = spread_activation(g, {0, 1}, Direction::kForward, true);
  EXPECT_EQ(find_node(r, 2), nullptr);  // 0.375 * 0.2 * 0.7 is below the threshold
  EXPECT_FLOAT_EQ(g.edge_weight[0], 0.219f);
  EXPECT_FLOAT_EQ(g.edge_signed[0], 0.219f);
  EXPECT_FLOAT_EQ(g.edge_weight[1], 0.199f);
  for (uint32_t q = 0; q < g.edge_count(); ++q) {
    EXPECT_EQ(g.edge_signed_rev[q], g.edge_signed[g.edge_index_rev[q]]);
  }

  // No seeds: no result, but the layer still decays.
  EXPECT_TRUE(spread_activation(g, {}, Direction::kForward, true).empty());
  EXPECT_FLOAT_EQ(g.edge_weight[0], 0.219f * 0.995f);
  EXPECT_FLOAT_EQ(g.edge_weight[1], 0.199f * 0.995f);
}

}  // namespace
}  // namespace tarnwick::hippocampus

namespace tarnwick::hippocampus {
namespace {

// Many seeds with tied magnitudes, a retired node and every edge kind: the results are all
// nodes at or above the threshold, strongest first and in node order among equals, the same
// with and without their texts.
TEST(SpreadTest, LargeTiedResultKeepsNodeOrderWithOrWithoutTexts) {
  std::mt19937 rng(11);
  std::vector<NodeRecord> nodes = testing::numbered(400);
  for (auto& n : nodes) n.q_value = static_cast<float>(rng() % 3) / 2.0f;
  std::vector<EdgeRecord> edges;
  for (int i = 0; i < 900; ++i) {
    edges.push_back(testing::link(rng() % 400, rng() % 400, static_cast<EdgeKind>(rng() % 7),
                                  static_cast<float>(rng() % 4) / 3.0f));
  }
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < 400; i += 1 + rng() % 3) seeds.push_back(i);
  for (auto direction : {Direction::kForward, Direction::kReverse}) {
    Graph a = build_graph(nodes, edges);
    Graph b = build_graph(nodes, edges);
    a.retired.insert(seeds[3]);
    b.retired.insert(seeds[3]);
    const auto with = spread_activation(a, seeds, direction, true, true);
    const auto without = spread_activation(b, seeds, direction, true, false);
    ASSERT_EQ(with.size(), without.size());
    ASSERT_GT(with.size(), 100u);
    for (size_t k = 0; k < with.size(); ++k) {
      EXPECT_EQ(with[k].node, without[k].node);
      EXPECT_EQ(with[k].activation, without[k].activation);
      EXPECT_EQ(with[k].hop, without[k].hop);
      EXPECT_EQ(with[k].kind, without[k].kind);
      EXPECT_EQ(with[k].source, without[k].source);
      EXPECT_EQ(with[k].text, a.node_texts[with[k].node]);
      EXPECT_TRUE(without[k].text.empty());
      EXPECT_NE(with[k].node, seeds[3]);
      if (k > 0) {
        const float prev = std::fabs(with[k - 1].activation);
        const float cur = std::fabs(with[k].activation);
        EXPECT_TRUE(prev > cur || (prev == cur && with[k - 1].node < with[k].node)) << k;
      }
    }
  }
}

// Edges patched in after the build spread exactly as the same edges built into the rows, with
// most nodes seeded and only some holding patched edges.
TEST(SpreadTest, PatchedEdgesSpreadAsBuiltOnes) {
  std::mt19937 rng(23);
  constexpr size_t kNodes = 300;
  std::vector<NodeRecord> nodes = testing::numbered(kNodes);
  for (auto& n : nodes) n.q_value = static_cast<float>(rng() % 5) / 4.0f;
  std::vector<EdgeRecord> base;
  std::set<std::pair<size_t, size_t>> used;
  const auto fresh_pair = [&] {
    for (;;) {
      const size_t a = rng() % kNodes;
      const size_t b = rng() % kNodes;
      if (a != b && used.insert({a, b}).second) return std::make_pair(a, b);
    }
  };
  for (int i = 0; i < 500; ++i) {
    const auto [a, b] = fresh_pair();
    base.push_back(testing::link(a, b, static_cast<EdgeKind>(rng() % 7),
                                 static_cast<float>(1 + rng() % 4) / 4.0f));
  }
  // Patches carry causal kinds only: a build divides shared kinds among a row, a patch not.
  std::vector<EdgeRecord> patches;
  for (int i = 0; i < 120; ++i) {
    const auto [a, b] = fresh_pair();
    patches.push_back(testing::link(a, b, static_cast<EdgeKind>(rng() % 4),
                                    static_cast<float>(1 + rng() % 4) / 4.0f));
  }
  std::vector<EdgeRecord> all = base;
  all.insert(all.end(), patches.begin(), patches.end());
  for (auto direction : {Direction::kForward, Direction::kReverse}) {
    for (size_t stride : {1u, 7u}) {
      SCOPED_TRACE(stride);
      std::vector<uint32_t> seeds;
      for (uint32_t i = 0; i < kNodes; i += static_cast<uint32_t>(stride)) seeds.push_back(i);
      Graph built = build_graph(nodes, all);
      Graph patched = build_graph(nodes, base);
      for (const auto& e : patches) {
        add_edge(patched, *patched.find(e.from_id), *patched.find(e.to_id), e.kind, e.weight);
      }
      const auto want = spread_activation(built, seeds, direction, false, false);
      const auto got = spread_activation(patched, seeds, direction, false, false);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].node, want[k].node) << k;
        EXPECT_EQ(got[k].activation, want[k].activation) << k;
        EXPECT_EQ(got[k].hop, want[k].hop) << k;
        EXPECT_EQ(got[k].kind, want[k].kind) << k;
        EXPECT_EQ(got[k].source, want[k].source) << k;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::hippocampus

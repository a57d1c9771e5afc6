#include "core/hippocampus/spread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <thread>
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

// The plain algorithm, kept as the reference for the working arrays and the ordering on demand:
// fresh per-node arrays on every call, every active node walked every round, the whole result
// sorted. Learning is left to the graph under test; this only reads.
std::vector<ActivatedNode> reference_spread(const Graph& g, const std::vector<uint32_t>& seeds,
                                            Direction direction) {
  constexpr uint8_t kNone = 0xFF;
  struct In {
    uint32_t source = 0;
    float contribution = 0.0f;
    uint8_t kind = kNone;
  };
  const size_t n = g.node_count;
  std::vector<float> activation(n, 0.0f);
  std::vector<uint8_t> hop(n, kNone);
  std::vector<In> best(n);
  std::vector<uint32_t> active;
  for (uint32_t s : seeds) {
    if (s >= n) continue;
    activation[s] = 0.5f + 0.5f * g.q_values[s];
    hop[s] = 0;
  }
  for (uint32_t s : seeds) {
    if (s < n && std::fabs(activation[s]) >= g.threshold) active.push_back(s);
  }
  std::sort(active.begin(), active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());
  const bool forward = direction == Direction::kForward;
  for (uint64_t r = 1; g.max_rounds > 0 && g.spreading_enabled && n > 0; ++r) {
    std::vector<float> next(n, 0.0f);
    std::vector<In> strongest(n);
    std::vector<uint32_t> touched;
    const auto offer = [&](uint32_t v, uint32_t u, float c, EdgeKind kind) {
      if (strongest[v].kind == kNone) touched.push_back(v);
      next[v] += c;
      if (strongest[v].kind == kNone || std::fabs(strongest[v].contribution) < std::fabs(c)) {
        strongest[v] = {u, c, static_cast<uint8_t>(kind)};
      }
    };
    for (uint32_t u : active) {
      const float a = activation[u];
      const uint32_t begin = forward ? g.row_ptr[u] : g.row_ptr_rev[u];
      const uint32_t end = forward ? g.row_ptr[u + 1] : g.row_ptr_rev[u + 1];
      uint32_t shared = 0;
      for (uint32_t i = begin; i < end; ++i) {
        const uint32_t p = forward ? i : g.edge_index_rev[i];
        if (g.edge_active[p] && is_shared_kind(g.edge_kind[p])) ++shared;
      }
      const float share = shared > 0 ? a / static_cast<float>(shared) : a;
      for (uint32_t i = begin; i < end; ++i) {
        const uint32_t p = forward ? i : g.edge_index_rev[i];
        if (!g.edge_active[p]) continue;
        const float base = is_shared_kind(g.edge_kind[p]) ? share : a;
        const float w = forward ? g.edge_signed[p] : g.edge_signed_rev[i];
        offer(forward ? g.col_idx[p] : g.col_idx_rev[i], u, base * w * g.decay, g.edge_kind[p]);
      }
      const auto& added = forward ? g.added_out : g.added_in;
      if (auto it = added.find(u); it != added.end()) {
        for (const AddedEdge& e : it->second) {
          if (e.active) offer(e.other, u, a * e.signed_weight * g.decay, e.kind);
        }
      }
    }
    bool newly_reached = false;
    std::vector<uint32_t> joined;
    for (uint32_t v : touched) {
      const float nx = std::clamp(next[v], -1.0f, 1.0f);
      if (std::fabs(nx) < g.threshold) continue;
      if (std::fabs(activation[v]) < g.threshold) {
        newly_reached = true;
        joined.push_back(v);
      }
      if (std::fabs(nx) > std::fabs(activation[v])) {
        activation[v] = nx;
        hop[v] = static_cast<uint8_t>(std::min<uint64_t>(r, 0xFE));
        best[v] = strongest[v];
      }
    }
    active.insert(active.end(), joined.begin(), joined.end());
    std::sort(active.begin(), active.end());
    if (!newly_reached || r >= g.max_rounds) break;
  }
  std::vector<uint32_t> order;
  for (uint32_t i : active) {
    if (!g.retired.count(i)) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::fabs(activation[a]) > std::fabs(activation[b]);
  });
  std::vector<ActivatedNode> out;
  for (uint32_t i : order) {
    ActivatedNode& node = out.emplace_back();
    node.text = g.node_texts[i];
    node.node = i;
    node.activation = activation[i];
    node.hop = hop[i] == kNone ? 0 : hop[i];
    if (best[i].kind != kNone) {
      node.source = best[i].source;
      node.contribution = best[i].contribution;
      node.kind = static_cast<EdgeKind>(best[i].kind);
    }
  }
  return out;
}

// Learning as the reference applies it after a spread that returned `result`.
void reference_learn(Graph& g, const std::vector<ActivatedNode>& result) {
  std::set<uint32_t> returned;
  for (const auto& r : result) returned.insert(r.node);
  for (const auto& co : g.cooccurrence_positions) {
    if (!g.edge_active[co.pos]) continue;
    const bool both = returned.count(co.source) && returned.count(g.col_idx[co.pos]);
    const float w = std::min(g.edge_weight[co.pos] * 0.995f + (both ? 0.02f : 0.0f), 2.0f);
    g.edge_weight[co.pos] = w;
    g.edge_signed[co.pos] = w;
    g.edge_signed_rev[co.rev_pos] = w;
  }
}

void expect_same_nodes(const std::vector<ActivatedNode>& got,
                       const std::vector<ActivatedNode>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got[k].node, want[k].node) << k;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[k].activation),
              std::bit_cast<uint32_t>(want[k].activation)) << k;
    EXPECT_EQ(got[k].hop, want[k].hop) << k;
    EXPECT_EQ(got[k].kind, want[k].kind) << k;
    EXPECT_EQ(got[k].source, want[k].source) << k;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[k].contribution),
              std::bit_cast<uint32_t>(want[k].contribution)) << k;
  }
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

// One graph spread many times over, as a long-lived process does: random seed sets of every size,
// both directions, tied magnitudes, retired nodes, nodes and edges patched in between calls, and
// sometimes NaN q-values. Every call gives the reference's list bit for bit, so nothing a call
// leaves in the kept working arrays reaches the next one; a head ordered on demand is the head of
// that list; a call after one that stopped midway (arrays left dirty) starts from rest.
TEST(SpreadTest, RepeatedSpreadsOnOneGraphMatchTheReference) {
  for (uint32_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 rng(100 + round);
    const size_t count = 150 + rng() % 250;
    std::vector<NodeRecord> nodes = testing::numbered(count);
    for (auto& n : nodes) n.q_value = static_cast<float>(rng() % 5) / 2.0f - 1.0f;
    if (round % 3 == 2) nodes[rng() % count].q_value = std::nanf("");
    std::vector<EdgeRecord> edges;
    for (size_t i = 0; i < count * 2; ++i) {
      edges.push_back(testing::link(rng() % count, rng() % count,
                                    static_cast<EdgeKind>(rng() % 7),
                                    static_cast<float>(rng() % 4) / 3.0f, rng() % 9 != 0));
    }
    Graph g = build_graph(nodes, edges);
    g.threshold = round % 2 ? 0.1f : 0.3f;
    std::vector<float> learned = g.edge_weight;  // what the reference's learning leaves
    for (int call = 0; call < 12; ++call) {
      SCOPED_TRACE(call);
      if (call % 4 == 3) {
        // Patches between calls: a new node and a few edges, some to it.
        const uint32_t added = ensure_node(
            g, make_node("p" + std::to_string(call), "patched " + std::to_string(call), 0, {}));
        for (int e = 0; e < 4; ++e) {
          add_edge(g, static_cast<uint32_t>(rng() % g.node_count),
                   e % 2 ? added : static_cast<uint32_t>(rng() % g.node_count),
                   static_cast<EdgeKind>(rng() % 4), static_cast<float>(1 + rng() % 4) / 4.0f);
        }
      }
      if (call == 5) g.retired.insert(static_cast<uint32_t>(rng() % g.node_count));
      if (call == 8) {
        // As left by a call that threw midway.
        g.spread_scratch.in_use = true;
        for (float& a : g.spread_scratch.activation) a = 0.9f;
        for (auto& p : g.spread_scratch.pending) p = {0.3f, {1, 0.3f, 0}};
        for (auto& m : g.spread_scratch.mark) m = 7;
      }
      std::vector<uint32_t> seeds;
      const uint32_t stride = 1 + rng() % (call % 2 ? 3 : 40);
      for (uint32_t i = rng() % stride; i < g.node_count; i += stride) seeds.push_back(i);
      seeds.push_back(seeds.front());  // a repeated seed counts once
      seeds.push_back(static_cast<uint32_t>(g.node_count + 3));  // not a node: ignored
      const Direction direction = call % 3 ? Direction::kForward : Direction::kReverse;
      const auto want = reference_spread(g, seeds, direction);
      const bool learn = call % 4 < 2;
      if (learn) {
        ASSERT_EQ(g.edge_weight, learned);
        Graph twin = build_graph(nodes, edges);
        twin.edge_weight = g.edge_weight;
        twin.edge_signed = g.edge_signed;
        twin.edge_signed_rev = g.edge_signed_rev;
        reference_learn(twin, want);
        learned = twin.edge_weight;
      }
      if (call % 2) {
        expect_same_nodes(spread_activation(g, seeds, direction, learn, true), want);
        for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(want[k].text, g.node_texts[want[k].node]);
      } else {
        // Ordered in steps from the head, then read whole.
        SpreadResult result = spread(g, seeds, direction, learn);
        ASSERT_EQ(result.size(), want.size());
        for (size_t k = 0; k < want.size(); k += 1 + rng() % 7) {
          ASSERT_EQ(result.at(k).node, want[k].node) << k;
        }
        result.order_first(result.size());
        std::vector<ActivatedNode> got;
        for (size_t k = 0; k < result.size(); ++k) {
          got.push_back(activated_node(g, result.ranked(k), false));
        }
        expect_same_nodes(got, want);
      }
      if (learn) {
        ASSERT_EQ(g.edge_weight.size(), learned.size());
        for (size_t i = 0; i < learned.size(); ++i) {
          EXPECT_EQ(std::bit_cast<uint32_t>(g.edge_weight[i]), std::bit_cast<uint32_t>(learned[i]));
        }
      }
    }
  }
}

// Results large enough to be ordered group by group: mostly tied magnitudes (whole groups of
// equal keys) among spread-out ones, a NaN q-value in one round, fact nodes among them, and
// several results alive at once on one thread (their buffers come from and go back to one
// pool). Every way of reading a result gives the reference's list.
TEST(SpreadTest, LargeResultsMatchTheReferenceHoweverRead) {
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 rng(700 + round);
    const size_t count = 6000 + rng() % 3000;
    std::vector<NodeRecord> nodes = testing::numbered(count);
    for (size_t i = 0; i < count; ++i) {
      if (i % 7 == 3) nodes[i].id = "fact:" + std::to_string(i);
      // Few q-values, so most seeds tie; every ninth one its own.
      nodes[i].q_value = i % 9 == 0 ? static_cast<float>(rng() % 100000) / 100000.0f
                                    : static_cast<float>(rng() % 3) / 2.0f;
    }
    if (round == 3) nodes[rng() % count].q_value = std::nanf("");
    std::vector<EdgeRecord> edges;
    for (size_t i = 0; i < count; ++i) {
      edges.push_back(testing::edge(nodes[rng() % count].id, nodes[rng() % count].id,
                                    static_cast<EdgeKind>(rng() % 7),
                                    static_cast<float>(1 + rng() % 1000) / 1000.0f));
    }
    Graph g = build_graph(nodes, edges);
    g.retired.insert(static_cast<uint32_t>(rng() % count));
    std::vector<uint32_t> seeds;
    for (uint32_t i = 0; i < count; i += 1 + rng() % 2) seeds.push_back(i);
    const auto want = reference_spread(g, seeds, Direction::kForward);
    ASSERT_GT(want.size(), 2048u);

    // Three results alive together, each read differently.
    SpreadResult stepped = spread(g, seeds, Direction::kForward, false);
    SpreadResult head = spread(g, seeds, Direction::kForward, false);
    SpreadResult whole = spread(g, seeds, Direction::kForward, false);
    for (SpreadResult* r : {&stepped, &head, &whole}) ASSERT_EQ(r->size(), want.size());
    for (size_t k = 0; k < want.size(); k += 1 + rng() % 40) {
      ASSERT_EQ(stepped.at(k).node, want[k].node) << k;
    }
    const size_t cut = 900 + rng() % 900;
    head.order_first(cut);
    for (size_t k = 0; k < cut; ++k) ASSERT_EQ(head.ranked(k).node, want[k].node) << k;
    std::vector<uint32_t> want_facts;
    for (size_t k = cut; k < want.size(); ++k) {
      if (g.is_fact_node(want[k].node)) want_facts.push_back(want[k].node);
    }
    std::vector<uint32_t> got_facts;
    head.for_each_fact_from(cut, [&](const SpreadHit& h) { got_facts.push_back(h.node); });
    if (!head.has_nan()) std::sort(want_facts.begin(), want_facts.end());  // node order
    EXPECT_EQ(got_facts, want_facts);

    size_t reached = 0;
    uint8_t max_hop = 0;
    for (const auto& a : want) {
      if (std::fabs(a.activation) < g.threshold) continue;
      ++reached;
      max_hop = std::max(max_hop, a.hop);
    }
    EXPECT_EQ(whole.reached(), reached);
    EXPECT_EQ(whole.max_hop(), max_hop);
    // Results made after others died reuse their buffers.
    stepped = SpreadResult();
    head = spread(g, seeds, Direction::kForward, false);
    whole.order_first(whole.size());
    std::vector<ActivatedNode> got;
    for (size_t k = 0; k < whole.size(); ++k) {
      got.push_back(activated_node(g, whole.ranked(k), false));
    }
    expect_same_nodes(got, want);
    head.order_first(head.size());
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(head.ranked(k).node, want[k].node) << k;
  }
}


// However many results die, and on however many threads, the pool keeps kKeptResultBuffers
// buffers of a kind; results made from kept buffers and from fresh ones read the same.
TEST(SpreadTest, KeptResultBuffersAreBoundedAcrossThreads) {
  std::mt19937 rng(900);
  const size_t count = 6000;
  std::vector<NodeRecord> nodes = testing::numbered(count);
  for (auto& n : nodes) n.q_value = static_cast<float>(rng() % 3) / 2.0f;
  std::vector<EdgeRecord> edges;
  for (size_t i = 0; i < count; ++i) {
    edges.push_back(testing::link(rng() % count, rng() % count, static_cast<EdgeKind>(rng() % 7),
                                  static_cast<float>(1 + rng() % 1000) / 1000.0f, true));
  }
  Graph g = build_graph(nodes, edges);
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < count; i += 2) seeds.push_back(i);
  const auto want = reference_spread(g, seeds, Direction::kForward);
  ASSERT_GT(want.size(), 2048u);  // large enough to be grouped, which takes more buffers
  const auto read_whole = [&](SpreadResult& r) {
    r.order_first(r.size());
    std::vector<ActivatedNode> got;
    for (size_t k = 0; k < r.size(); ++k) got.push_back(activated_node(g, r.ranked(k), false));
    return got;
  };

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<SpreadResult> alive;
    for (size_t i = 0; i < kKeptResultBuffers + 3; ++i) {
      alive.push_back(spread(g, seeds, Direction::kForward, false));
    }
    for (auto& r : alive) expect_same_nodes(read_whole(r), want);
    // Each dies on a thread of its own, as in a server's pool.
    std::vector<std::thread> threads;
    for (auto& r : alive) threads.emplace_back([dead = std::move(r)]() mutable { (void)dead; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kept_result_buffers(), kKeptResultBuffers);
  }
  SpreadResult reused = spread(g, seeds, Direction::kForward, false);
  EXPECT_EQ(kept_result_buffers(), kKeptResultBuffers - 1);
  expect_same_nodes(read_whole(reused), want);
}

}  // namespace
}  // namespace tarnwick::hippocampus

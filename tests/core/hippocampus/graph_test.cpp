/*
 * Tests the in-memory graph: the edge-kind labels, the compressed forward and reverse rows
 * build_graph makes from node and edge records, token links between facts and chunks, in-place
 * updates, and the Q-value rule. Nodes and edges come from the graph_fixture helpers, with
 * numbered(n) nodes referred to by index through link(). The update tests compare the patched
 * graph with a graph rebuilt from the same records, or with a plain recount over its rows, so an
 * incremental change must leave the same counts as a full build.
 */
#include "core/hippocampus/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/hippocampus/qvalue.hpp"
#include "core/hippocampus/token_links.hpp"
#include "core/hippocampus/update.hpp"
#include "core/patterns/tokenizer.hpp"
#include "tests/core/hippocampus/graph_fixture.hpp"

namespace tarnwick::hippocampus {
namespace {

using testing::chunk;
using testing::edge;
using testing::fact;
using testing::link;
using testing::numbered;

// Only exact lower-case labels map, with both spellings of co-occurrence; other case, trailing
// space, empty or unknown labels all fall to kNoEffect.
TEST(EdgeKindTest, LabelsMapExactly) {
  struct Case {
    const char* label;
    EdgeKind kind;
  };
  const Case cases[] = {
      {"caused", EdgeKind::kCaused},
      {"enabled", EdgeKind::kEnabled},
      {"prevented", EdgeKind::kPrevented},
      {"no_effect", EdgeKind::kNoEffect},
      {"fact", EdgeKind::kFact},
      {"meta", EdgeKind::kMeta},
      {"co_occurrence", EdgeKind::kCoOccurrence},
      {"co-occurrence", EdgeKind::kCoOccurrence},
      {"Caused", EdgeKind::kNoEffect},
      {"caused ", EdgeKind::kNoEffect},
      {"", EdgeKind::kNoEffect},
      {"contradicts", EdgeKind::kNoEffect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_edge_kind(c.label), c.kind);
  }
  // Prevented carries -0.3 per unit of weight, so weight 0.5 gives the -0.15 seen in the add_edge
  // test.
  EXPECT_EQ(kind_multiplier(EdgeKind::kPrevented), -0.3f);
  EXPECT_EQ(kind_name(EdgeKind::kCoOccurrence), "co_occurrence");
}

TEST(BuildGraphTest, EmptyInputGivesEmptyRows) {
  // Edges naming unknown nodes are dropped, so zero nodes leave only the leading 0 in each
  // row-pointer array; the propagation defaults are 5 rounds, decay 0.7 and threshold 0.1.
  Graph g = build_graph({}, {edge("a", "b", EdgeKind::kCaused)});
  EXPECT_EQ(g.node_count, 0u);
  EXPECT_EQ(g.row_ptr, std::vector<uint32_t>{0});
  EXPECT_EQ(g.row_ptr_rev, std::vector<uint32_t>{0});
  EXPECT_TRUE(g.col_idx.empty());
  EXPECT_TRUE(g.token_postings.empty());
  EXPECT_EQ(g.max_rounds, 5u);
  EXPECT_EQ(g.decay, 0.7f);
  EXPECT_EQ(g.threshold, 0.1f);
}

TEST(BuildGraphTest, RowsKeepLoadOrderAndMirrorEachOther) {
  // n0 -> n2 caused, n0 -> n1 no_effect, n0 -> n1 enabled (parallel), n1 -> n1 (self),
  // n2 -> ghost (dropped), n1 -> n0 prevented.
  Graph g = build_graph(numbered(3), {link(0, 2), edge("n0", "n1", EdgeKind::kNoEffect, 0.9f),
                                      link(0, 1, EdgeKind::kEnabled, 0.8f), link(1, 1),
                                      edge("n2", "ghost", EdgeKind::kCaused),
                                      link(1, 0, EdgeKind::kPrevented, 1.0f, false)});
  // Row u spans col_idx from row_ptr[u] up to row_ptr[u+1]: n0 holds 3 edges (to 2, 1, 1 in load
  // order), n1 holds 2 (itself, n0), and n2 none, since its edge to "ghost" was dropped.
  EXPECT_EQ(g.row_ptr, (std::vector<uint32_t>{0, 3, 5, 5}));
  EXPECT_EQ(g.col_idx, (std::vector<uint32_t>{2, 1, 1, 1, 0}));
  EXPECT_EQ(g.edge_signed[1], 0.0f);  // no_effect carries nothing
  EXPECT_EQ(g.edge_weight[1], 0.9f);
  // Enabled at weight 0.8 signs to 0.4, a multiplier of 0.5; the inactive prevented edge keeps its
  // -0.3 and is only flagged off.
  EXPECT_EQ(g.edge_signed[2], 0.4f);
  EXPECT_EQ(g.edge_signed[4], -0.3f);
  EXPECT_EQ(g.edge_active[4], 0);

  // Incoming rows by source, then position; the self edge appears once in n1's incoming row.
  EXPECT_EQ(g.row_ptr_rev, (std::vector<uint32_t>{0, 1, 4, 5}));
  // Incoming: n0 gets edge 4 from n1; n1 gets edges 1 and 2 from n0 plus the self edge 3; n2 gets
  // edge 0; edge_index_rev maps each incoming slot back to its forward position.
  EXPECT_EQ(g.col_idx_rev, (std::vector<uint32_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(g.edge_index_rev, (std::vector<uint32_t>{4, 1, 2, 3, 0}));
  for (uint32_t q = 0; q < g.edge_count(); ++q) {
    EXPECT_EQ(g.edge_signed_rev[q], g.edge_signed[g.edge_index_rev[q]]);
  }
  // edge_source is the row that owns a forward position: 0 for position 0, n1 for positions 3 and
  // 4.
  EXPECT_EQ(g.edge_source(0), 0u);
  EXPECT_EQ(g.edge_source(3), 1u);
  EXPECT_EQ(g.edge_source(4), 1u);
}

TEST(BuildGraphTest, DuplicateIdsLaterWinsAndPostingsSkipNonChunks) {
  std::vector<NodeRecord> nodes = {chunk("c1", "deploy the cache"), chunk("c2", "the and of"),
                                   fact("fact:1", "deploy: cache", "user"),
                                   chunk("scope:user", "[user scope]"), chunk("c1", "again")};
  Graph g = build_graph(nodes, {});
  // Repeated ids stay separate nodes, but id_index points at the last holder.
  EXPECT_EQ(g.node_count, 5u);
  EXPECT_EQ(g.id_index.at("c1"), 4u);
  EXPECT_EQ(g.node_id(0), "c1");
  // Postings index chunks only, so the fact's "deploy" adds nothing, and the "scope:" node's
  // "user" gets no entry.
  EXPECT_EQ(g.token_postings.at("deploy"), std::vector<uint32_t>{0});
  EXPECT_EQ(g.token_postings.at("cache"), std::vector<uint32_t>{0});
  EXPECT_EQ(g.token_postings.count("user"), 0u);
  EXPECT_EQ(g.token_postings.at("again"), std::vector<uint32_t>{4});
  EXPECT_EQ(*g.node_scope(2), "user");
  EXPECT_EQ(g.node_tag(0), nullptr);
  // Both holders of a repeated id know it, a third one too.
  g.append_node(chunk("c1", "third"));
  EXPECT_EQ(g.id_index.at("c1"), 5u);
  for (uint32_t i = 0; i < g.node_count; ++i) {
    EXPECT_EQ(g.shares_id(i), i == 0 || i == 4 || i == 5) << i;
  }
}

// Token links: a fact "k: alpha beta gamma delta epsilon" against chunks sharing some words.
class TokenLinkTest : public ::testing::Test {
 protected:
  // Every node whose id starts with "fact:" is linked as a fact against the rest.
  static std::vector<EdgeRecord> links_of(std::vector<NodeRecord> nodes) {
    std::vector<uint32_t> facts;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].id.starts_with("fact:")) facts.push_back(i);
    }
    return link_facts_by_tokens(nodes, facts);
  }
};

TEST_F(TokenLinkTest, NeedsThreeSharedUncommonTokens) {
  auto edges = links_of({chunk("c0", "alpha beta"),              // 2 shared: no link
                         chunk("c1", "alpha alpha beta gamma"),  // 3 (repeats once): 0.6
                         chunk("c2", "alpha beta gamma delta"),  // 4: 0.7
                         chunk("c3", "alpha beta gamma delta epsilon zeta"),  // 5: 0.8
                         fact("fact:1", "alpha: beta gamma delta epsilon beta", "session")});
  // Links come in pairs, fact to chunk then chunk to fact, best first: c3 shares 5 (0.8), c2 4
  // (0.7), c1 3 (0.6), so weight is 0.3 plus 0.1 per shared token, and the fact's repeated "beta"
  // counts once.
  ASSERT_EQ(edges.size(), 6u);
  EXPECT_EQ(edges[0].from_id, "fact:1");
  EXPECT_EQ(edges[0].to_id, "c3");
  EXPECT_EQ(edges[0].weight, 0.8f);
  EXPECT_EQ(edges[1].from_id, "c3");
  EXPECT_EQ(edges[1].to_id, "fact:1");
  EXPECT_EQ(edges[2].to_id, "c2");
  EXPECT_FLOAT_EQ(edges[2].weight, 0.7f);
  EXPECT_EQ(edges[4].to_id, "c1");
  EXPECT_FLOAT_EQ(edges[4].weight, 0.6f);
  for (const auto& e : edges) EXPECT_EQ(e.kind, EdgeKind::kFact);
}

TEST_F(TokenLinkTest, CommonGenericAndStopWordsDoNotCount) {
  // "omega" is in 21 chunks and is ignored; "sigma" and "tau" end up in exactly 20 and count.
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 20; ++i) {
    // c0..c18 hold all three words and c19 only "omega", so with x "omega" reaches 21 chunks while
    // "sigma" and "tau" stay at 19.
    nodes.push_back(chunk("c" + std::to_string(i), i < 19 ? "omega sigma tau" : "omega"));
  }
  nodes.push_back(chunk("x", "omega kappa lambda"));
  nodes.push_back(fact("fact:1", "omega: kappa lambda", "user"));   // omega too common: 2
  nodes.push_back(fact("fact:2", "omega: sigma tau rho", "user"));  // sigma + tau: only 2
  nodes.push_back(fact("fact:3", "fixed: the build", "user"));      // generic and stop words
  EXPECT_TRUE(links_of(nodes).empty());

  // y brings sigma and tau to 20 chunks each, still within the limit, and adds "rho" as the third
  // shared token.
  nodes.push_back(chunk("y", "sigma tau rho"));
  auto edges = links_of(nodes);
  ASSERT_EQ(edges.size(), 2u);  // fact:2 <-> y: sigma (20 postings), tau (20), rho
  EXPECT_EQ(edges[0].from_id, "fact:2");
  EXPECT_EQ(edges[0].to_id, "y");
}

TEST_F(TokenLinkTest, KeepsEightBestAndFiltersColonScopes) {
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 12; ++i) {
    // The first six share four tokens, the others three.
    nodes.push_back(chunk("c" + std::to_string(i), i < 6 ? "red green blue cyan" : "red green blue",
                          0, 0.5f, i % 2 == 0 ? std::optional<std::string>("proj") : std::nullopt));
  }
  nodes.push_back(fact("fact:1", "red: green blue cyan", "session"));
  auto edges = links_of(nodes);
  ASSERT_EQ(edges.size(), 16u);
  std::vector<std::string> kept;
  // Even positions hold the fact-to-chunk half of each pair; only eight chunks are kept, best
  // first and by index within a tie.
  for (size_t i = 0; i < edges.size(); i += 2) kept.push_back(edges[i].to_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}));

  // Under a colon scope only tagged chunks count: c0, c2, c4 with 4 shared, then c6, c8, c10 with
  // 3, six in all.
  nodes.back().scope = "tenant:abc:proj";
  edges = links_of(nodes);
  kept.clear();
  for (size_t i = 0; i < edges.size(); i += 2) kept.push_back(edges[i].to_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"c0", "c2", "c4", "c6", "c8", "c10"}));
}

// Long and short facts against a plain count of the distinct tokens each chunk shares with the
// fact: repeats, stop and generic words, tokens in more than 20 chunks, non-ASCII runs, and
// tagged chunks under a colon scope. Long facts reach far more chunks than short ones.
TEST_F(TokenLinkTest, SameAsPlainSharedTokenCount) {
  // Fixed seed, so the random texts and the reference counts are the same on every run.
  std::mt19937 rng(11);
  std::vector<std::string> vocab = {"the", "and", "fix", "issue", "über", "日本語", "common"};
  for (int i = 0; i < 150; ++i) vocab.push_back("w" + std::to_string(i));
  const auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + vocab[rng() % vocab.size()];
    return s;
  };
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 400; ++i) {
    // Each chunk ends with "common", which lands in all 400 chunks and so never counts.
    nodes.push_back(chunk("c" + std::to_string(i), text(6) + " common", 0, 0.5f,
                          i % 3 == 0 ? std::optional<std::string>("proj") : std::nullopt));
  }
  const TokenPostings postings = chunk_postings(nodes);
  const auto tag_of = [&nodes](uint32_t c) -> const std::string* {
    return nodes[c].tag ? &*nodes[c].tag : nullptr;
  };
  const auto token_set = [](std::string_view t) {
    auto v = tokenizer::tokenize(t, false);
    return std::set<std::string>(v.begin(), v.end());
  };
  // Facts from 3 to 3000 tokens per side must give the same ranking as the plain count below.
  for (const size_t length : {3, 12, 40, 300, 3000}) {
    for (const std::string scope : {"user", "tenant:abc:proj"}) {
      const std::string fact_text = text(length) + ": " + text(length);
      SCOPED_TRACE(::testing::Message() << length << " " << scope);
      std::vector<TokenLink> expected;
      const auto fact_tokens = token_set(fact_text);
      for (uint32_t c = 0; c < nodes.size(); ++c) {
        // Mirrors the scope rule: under the colon scope untagged chunks are left out.
        if (scope != "user" && !nodes[c].tag) continue;
        uint32_t shared = 0;
        for (const auto& t : token_set(nodes[c].text)) {
          // The reference count: distinct chunk tokens also in the fact, leaving out "fix",
          // "issue" and any token posted in more than 20 chunks.
          if (fact_tokens.contains(t) && t != "fix" && t != "issue" &&
              postings.at(t).size() <= 20) {
            ++shared;
          }
        }
        if (shared >= 3) expected.push_back({c, shared, 0.0f});
      }
      // stable_sort keeps chunk index order within equal counts, the tie order the ranking must
      // match.
      std::stable_sort(expected.begin(), expected.end(),
                       [](const TokenLink& a, const TokenLink& b) { return a.shared > b.shared; });
      if (expected.size() > 8) expected.resize(8);
      const auto links = rank_token_links(fact_text, scope, postings, tag_of);
      ASSERT_EQ(links.size(), expected.size());
      for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].chunk, expected[i].chunk);
        EXPECT_EQ(links[i].shared, expected[i].shared);
        EXPECT_FLOAT_EQ(links[i].weight, std::min(0.3f + 0.1f * links[i].shared, 0.8f));
      }
    }
  }
}

TEST(GraphUpdateTest, EnsureNodeAppendsEmptyRowsAndPostings) {
  Graph g = build_graph(numbered(2), {link(0, 1)});
  // A known id returns its index and keeps the old text.
  EXPECT_EQ(ensure_node(g, make_node("n1", "other text", 5, std::nullopt)), 1u);
  EXPECT_EQ(g.node_texts[1], "node n1");

  const uint32_t c = ensure_node(g, make_node("c9", "kappa rollout", 77, "deploy"));
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(g.node_count, 3u);
  // A new node gets empty outgoing and incoming rows, the last row pointer repeated, plus q 0.5,
  // its tag and time.
  EXPECT_EQ(g.row_ptr, (std::vector<uint32_t>{0, 1, 1, 1}));
  EXPECT_EQ(g.row_ptr_rev, (std::vector<uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(g.q_values[c], 0.5f);
  EXPECT_EQ(*g.node_tag(c), "deploy");
  EXPECT_EQ(g.created_at[c], 77);
  EXPECT_EQ(g.token_postings.at("kappa"), std::vector<uint32_t>{c});

  const uint32_t f = ensure_node(g, fact("fact:3", "kappa: x", "user"));
  // A fact adds no postings, so "kappa" still lists only the chunk.
  EXPECT_EQ(g.token_postings.at("kappa"), std::vector<uint32_t>{c});
  EXPECT_EQ(g.find("fact:3"), f);
}

TEST(GraphUpdateTest, AddEdgeRefreshesTheOneEntryOfItsPair) {
  Graph g = build_graph(numbered(3), {link(0, 1), link(1, 2)});
  g.retired.insert(1);
  // Prevented at 0.5 returns -0.15, and the 1 put in retired is cleared.
  EXPECT_FLOAT_EQ(add_edge(g, 0, 1, EdgeKind::kPrevented, 0.5f, 7), -0.15f);
  EXPECT_EQ(g.retired.count(1), 0u);
  ASSERT_EQ(g.added_out[0].size(), 1u);
  ASSERT_EQ(g.added_in[1].size(), 1u);

  // Adding again refreshes the one entry, kind included; it keeps the newest causal id.
  EXPECT_FLOAT_EQ(add_edge(g, 0, 1, EdgeKind::kCaused, 0.9f, 5), 0.9f);
  ASSERT_EQ(g.added_out[0].size(), 1u);
  EXPECT_EQ(g.added_out[0][0].kind, EdgeKind::kCaused);
  EXPECT_EQ(g.added_in[1][0].kind, EdgeKind::kCaused);
  EXPECT_FLOAT_EQ(g.added_in[1][0].signed_weight, 0.9f);
  // 7 stays because 5 is older; a larger id, like 9 below, replaces it.
  EXPECT_EQ(g.added_out[0][0].row_id, 7);
  EXPECT_EQ(g.added_in[1][0].row_id, 7);

  // A new add revives a deactivated entry.
  g.added_out[0][0].active = 0;
  g.added_in[1][0].active = 0;
  add_edge(g, 0, 1, EdgeKind::kCaused, 0.9f, 9);
  EXPECT_EQ(g.added_out[0][0].active, 1);
  EXPECT_EQ(g.added_in[1][0].active, 1);
  EXPECT_EQ(g.added_out[0][0].row_id, 9);
}

// n0 -> n1 holds, in the rows, causal twins 1 and 2, a pattern link and a co-occurrence link
// (the load read causal ids up to 3), and an added entry for causal edge 5 written later. A
// retirement turns off only what can stand for no live edge any more.
TEST(GraphUpdateTest, RetiringACausalEdgeSparesItsTwinsAndOtherLinks) {
  // Every case starts fresh: n0 -> n1 at positions 0..3, n1 -> n2 at 4, ids read up to 3, and
  // causal edge 5 added afterwards.
  const auto make = [] {
    Graph g = build_graph(numbered(3), {edge("n0", "n1", EdgeKind::kCaused, 0.9f, true, 1),
                                        edge("n0", "n1", EdgeKind::kCaused, 0.9f, true, 2),
                                        edge("n0", "n1", EdgeKind::kMeta, 0.8f),
                                        edge("n0", "n1", EdgeKind::kCoOccurrence, 0.2f),
                                        edge("n1", "n2", EdgeKind::kCaused, 0.5f, true, 3)});
    g.loaded_max_edge_id = 3;
    add_edge(g, 0, 1, EdgeKind::kCaused, 0.9f, 5);
    return g;
  };
  struct Case {
    const char* name;
    int64_t row_id;
    int64_t pair_live_max_id;
    int64_t max_edge_id;
    uint32_t disabled;
    std::vector<uint8_t> rows_active;  // positions 0..4: twin 1, twin 2, pattern, co-occ, n1->n2
    bool added_active;
  };
  // Retiring twin 1 while 5 is live turns off position 0 only (1); retiring 5 turns off its out
  // and in entries (2); with none live, twin 2 takes position 1 and both entries (3); a live 4
  // above the loaded 3, or a max id below 5, leaves everything on (0).
  const Case cases[] = {
      {"a twin of the rows, twins live", 1, 5, 5, 1, {0, 1, 1, 1, 1}, true},
      {"the added edge, a twin live in the rows", 5, 2, 5, 2, {1, 1, 1, 1, 1}, false},
      {"the added edge, the last of the pair", 5, 0, 5, 2, {1, 1, 1, 1, 1}, false},
      {"the added edge, a live twin the load did not read", 5, 4, 5, 0, {1, 1, 1, 1, 1}, true},
      {"the added edge, which took an edge the read did not see", 5, 2, 4, 0, {1, 1, 1, 1, 1},
       true},
      {"a twin of the rows, none of the pair live", 2, 0, 5, 3, {1, 0, 1, 1, 1}, false},
      {"an edge of no position, the pair live", 9, 5, 9, 0, {1, 1, 1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = make();
    EXPECT_EQ(deactivate_causal_edge(g, "n0", "n1", c.row_id, c.pair_live_max_id, c.max_edge_id),
              c.disabled);
    EXPECT_EQ(g.edge_active, c.rows_active);
    EXPECT_EQ(g.added_out[0][0].active, c.added_active ? 1 : 0);
    EXPECT_EQ(g.added_in[1][0].active, c.added_active ? 1 : 0);
    EXPECT_EQ(g.shared_out[0], 1u);  // the co-occurrence link
  }
  Graph g = make();
  // An unknown endpoint disables nothing.
  EXPECT_EQ(deactivate_causal_edge(g, "n0", "missing", 1, 0, 5), 0u);

  // A pattern retirement turns off the pattern link alone.
  EXPECT_EQ(deactivate_pattern_links(g, "n0", "n1"), 1u);
  // A second call finds the pattern link already off and counts 0.
  EXPECT_EQ(deactivate_pattern_links(g, "n0", "n1"), 0u);
  EXPECT_EQ(g.edge_active, (std::vector<uint8_t>{1, 1, 0, 1, 1}));
  EXPECT_EQ(g.added_out[0][0].active, 1);
  EXPECT_EQ(deactivate_pattern_links(g, "missing", "n1"), 0u);
}

// The kept counts of shared-kind edges per row: a graph patched with new nodes and deactivated
// edges (shared and not, repeated pairs, both directions) holds the counts of the graph rebuilt
// from the same records, and both match a count over the rows.
TEST(GraphUpdateTest, SharedEdgeCountsOfPatchedGraphEqualRebuilt) {
  std::mt19937 rng(31);
  std::vector<NodeRecord> nodes = numbered(60);
  std::vector<EdgeRecord> edges;
  for (int i = 0; i < 400; ++i) {
    // Random edges over the seven kinds, one in five inactive, with row ids 1..400 so each can be
    // retired by id.
    edges.push_back(link(rng() % 60, rng() % 60, static_cast<EdgeKind>(rng() % 7), 0.5f,
                         rng() % 5 != 0));
    edges.back().row_id = i + 1;
  }
  Graph patched = build_graph(nodes, edges);
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(chunk("late" + std::to_string(i), "late node"));
    ensure_node(patched, nodes.back());
  }
  // 80 random retirements, repeats included, applied to the graph in place and mirrored as
  // inactive records for the rebuild.
  for (int i = 0; i < 80; ++i) {
    EdgeRecord& e = edges[rng() % edges.size()];
    deactivate_causal_edge(patched, e.from_id, e.to_id, e.row_id, 0, 400);
    e.active = false;
  }
  const Graph rebuilt = build_graph(nodes, edges);
  // Recounts active shared-kind edges from the forward rows, per source when forward is true, else
  // per target.
  const auto counted = [](const Graph& g, bool forward) {
    std::vector<uint32_t> out(g.node_count, 0);
    for (uint32_t u = 0; u < g.node_count; ++u) {
      for (uint32_t p = g.row_ptr[u]; p < g.row_ptr[u + 1]; ++p) {
        if (g.edge_active[p] && is_shared_kind(g.edge_kind[p])) ++out[forward ? u : g.col_idx[p]];
      }
    }
    return out;
  };
  EXPECT_EQ(patched.shared_out, rebuilt.shared_out);
  EXPECT_EQ(patched.shared_in, rebuilt.shared_in);
  EXPECT_EQ(rebuilt.shared_out, counted(rebuilt, true));
  EXPECT_EQ(rebuilt.shared_in, counted(rebuilt, false));
  // Some node holds more than one shared edge, so the counts are not trivially 0 or 1.
  EXPECT_GT(*std::max_element(rebuilt.shared_out.begin(), rebuilt.shared_out.end()), 1u);
  // The counts also cover the six nodes added after the build.
  EXPECT_EQ(patched.shared_out.size(), patched.node_count);
}

TEST(QValueTest, TemporalDifferenceRule) {
  struct Case {
    const char* name;
    float q;
    float target_q;
    bool edge_active;
    bool has_edge;
    float expected;
  };
  // With 0.1 and 0.9 passed in, the values fit q + 0.1 × (1 + 0.9 × target − q): no active target
  // gives 0.55, one target at 1.0 gives 0.64, and 1.0 stays capped at 1.
  const Case cases[] = {
      {"no targets", 0.5f, 0.0f, true, false, 0.55f},
      {"one target at 1.0", 0.5f, 1.0f, true, true, 0.64f},
      {"capped at 1", 1.0f, 1.0f, true, true, 1.0f},
      {"inactive target ignored", 0.5f, 1.0f, false, true, 0.55f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeRecord> nodes = {chunk("a", "a", 0, c.q), chunk("b", "b", 0, c.target_q)};
    std::vector<EdgeRecord> edges;
    if (c.has_edge) edges.push_back(edge("a", "b", EdgeKind::kCaused, 1.0f, c.edge_active));
    Graph g = build_graph(nodes, edges);
    EXPECT_TRUE(update_q_value(g, "a", 0.1f, 0.9f));
    EXPECT_FLOAT_EQ(g.q_values[0], c.expected);
  }
  Graph g = build_graph({chunk("a", "a")}, {});
  // An unknown id returns false and leaves every value as it was.
  EXPECT_FALSE(update_q_value(g, "zzz", 0.1f, 0.9f));
  EXPECT_EQ(g.q_values[0], 0.5f);
}

}  // namespace
}  // namespace tarnwick::hippocampus

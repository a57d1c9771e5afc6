/*
 * Tests seed lookup and result rendering. find_seed_nodes is first checked on hand-written cases,
 * then against two references on random texts: lower-casing every node text per query, and
 * scan_seed_nodes, the plain pass that the word index must agree with. Graphs grow through
 * ensure_node between rounds and are compared with graphs rebuilt by build_graph from the same
 * records. provenance_label and render_recall are checked for their exact output: header, percent
 * and sign, provenance lines, detail-level shortening and token-budget truncation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/hippocampus/render.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/update.hpp"
#include "core/util/unicode.hpp"
#include "tests/core/hippocampus/graph_fixture.hpp"

namespace tarnwick::hippocampus {
namespace {

using testing::chunk;

TEST(SeedsTest, CaseInsensitiveSubstringWithTagAndRetiredFilters) {
  auto tagged_fact = testing::fact("fact:1", "deploy: nightly", "user");
  tagged_fact.tag = "deploy";
  // Nodes a to e get indices 0 to 4, and the fact gets 5.
  Graph g = build_graph(
      {chunk("a", "Deploy the cache", 0, 0.5f, "deploy"), chunk("b", "rollback after DEPLOY"),
       chunk("c", "ÜBER deploy"), chunk("d", "unrelated"),
       chunk("e", "deployment", 0, 0.5f, "other"), tagged_fact},
      {});
  // Matching is a case-insensitive substring test, so DEPLOY, deployment and the fact's deploy:
  // all match.
  EXPECT_EQ(find_seed_nodes(g, "Deploy", std::nullopt), (std::vector<uint32_t>{0, 1, 2, 4, 5}));
  // Lower-casing covers non-ASCII letters, so ÜBER matches über.
  EXPECT_EQ(find_seed_nodes(g, "über", std::nullopt), std::vector<uint32_t>{2});
  // Only an all-blank query is rejected; a trailing space is kept and must match, and only a has
  // deploy followed by a space.
  EXPECT_EQ(find_seed_nodes(g, "deploy ", std::nullopt), std::vector<uint32_t>{0});
  // With a tag, only nodes carrying exactly that tag are kept: a and the fact, but not e, which is
  // tagged other.
  EXPECT_EQ(find_seed_nodes(g, "deploy", std::string("deploy")), (std::vector<uint32_t>{0, 5}));
  EXPECT_TRUE(find_seed_nodes(g, "   ", std::nullopt).empty());
  EXPECT_TRUE(find_seed_nodes(g, "", std::nullopt).empty());
  // Retired nodes never seed.
  g.retired.insert(1);
  EXPECT_EQ(find_seed_nodes(g, "deploy", std::nullopt), (std::vector<uint32_t>{0, 2, 4, 5}));
}

// Seeds from the precomputed lowered texts against lower-casing every node text per query, on
// random texts with letters whose lower-casing changes their length or depends on context,
// before and after nodes are appended to the built graph.
TEST(SeedsTest, SameAsLowerCasingEveryTextPerQuery) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a", "B", "ab", " ", "%", "_", "İ", "i",    "I", "ß",
                                           "ẞ", "Σ", "σ",  "ς", "É", "é", "ǅ", "\x80", "x"};
  auto text = [&](size_t max) {
    std::string s;
    // Joins up to max random pieces; n can be 0, giving empty texts.
    for (size_t i = 0, n = rng() % (max + 1); i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> tag;
    // Every third node is tagged, t1 on odd indices and t2 on even ones, so the tag filter meets
    // both matches and mismatches.
    if (i % 3 == 0) tag = i % 2 ? "t1" : "t2";
    nodes.push_back(chunk("n" + std::to_string(i), text(10), 0, 0.5f, tag));
  }
  Graph g = build_graph(std::move(nodes), {});
  for (uint32_t i = 0; i < 200; i += 7) g.retired.insert(i);

  // Lower-cases each node text at query time; blanks around the query are kept, since only an
  // all-blank query is refused.
  auto reference = [&](const std::string& query, const std::optional<std::string>& tag) {
    std::vector<uint32_t> out;
    const std::string q = unicode::to_lower(query);
    if (unicode::trim(q).empty()) return out;
    for (uint32_t i = 0; i < g.node_count; ++i) {
      if (g.retired.count(i)) continue;
      if (tag && (g.node_tag(i) == nullptr || *g.node_tag(i) != *tag)) continue;
      if (unicode::to_lower(g.node_texts[i]).find(q) != std::string::npos) out.push_back(i);
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 300; ++k) {
      const std::string q = text(3);
      const std::optional<std::string> tag =
          k % 4 == 0 ? std::optional<std::string>("t1") : std::nullopt;
      SCOPED_TRACE(::testing::PrintToString(q));
      EXPECT_EQ(find_seed_nodes(g, q, tag), reference(q, tag));
    }
    for (int i = 0; i < 50; ++i) {
      // Appended nodes need their lowered texts too, or the second round would miss them.
      ensure_node(g, make_node("late" + std::to_string(i), text(10), 0, std::nullopt));
    }
  }
}

// The word-index seed search against the plain pass over every text, on texts made of words
// that are prefixes and suffixes of each other, separators, non-ASCII letters and invalid bytes;
// queries cut from the texts at random (so runs split inside words), whole phrases, words
// without a match, blanks and separator-only strings. The graph grows by patches between rounds,
// and a graph rebuilt from the same texts seeds the same node ids.
TEST(SeedsTest, WordIndexSameAsPlainPass) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"tok5", "tok55", "tok512", "atok5", "tok",  "ok5",
                                          "Deploy", "DEPLOYED", "über", "ÜBER", "naïve", "日本語",
                                          "\xff\xfe", "x\x80y", "İstanbul", "ß", "a1b2", "5"};
  const std::vector<std::string> seps = {" ", " ", ", ", "-", "  ", "_", "%", "/", ".", "\t"};
  auto text = [&](size_t max_words) {
    std::string s;
    for (size_t i = 0, n = rng() % (max_words + 1); i < n; ++i) {
      if (i) s += seps[rng() % seps.size()];
      s += words[rng() % words.size()];
    }
    return s;
  };
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 300; ++i) {
    std::optional<std::string> tag;
    if (i % 5 == 0) tag = "t1";
    nodes.push_back(chunk("n" + std::to_string(i), text(8), 0, 0.5f, tag));
  }
  std::vector<NodeRecord> all = nodes;
  Graph g = build_graph(std::move(nodes), {});
  for (uint32_t i = 0; i < 300; i += 11) g.retired.insert(i);

  const auto query = [&](int k) -> std::string {
    switch (k % 6) {
      case 0: {  // a random cut of a node's text
        const std::string& t = g.node_texts[rng() % g.node_count];
        if (t.empty()) return "tok5";
        const size_t a = rng() % t.size();
        // The length runs from 1 to t.size() - a, so the cut is never empty and stays inside the
        // text; it can split a multi-byte character.
        return t.substr(a, 1 + rng() % (t.size() - a));
      }
      case 1:
        return words[rng() % words.size()];
      case 2:
        return text(3);
      case 3:
        // Empty, blank, separator-only and unmatched queries.
        return std::vector<std::string>{"", "   ", " - ", "%", "\t\n", "zzz", "tok5 zzz"}[rng() % 7];
      case 4:
        return " " + words[rng() % words.size()] + " ";
      default:
        // Matches only where ok5, in any case, is followed directly by that separator, as at the
        // end of tok5, atok5 or ok5.
        return "OK5" + seps[rng() % seps.size()];
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 600; ++k) {
      const std::string q = query(k);
      const std::optional<std::string> tag =
          k % 7 == 0 ? std::optional<std::string>("t1") : std::nullopt;
      SCOPED_TRACE(::testing::PrintToString(q));
      EXPECT_EQ(find_seed_nodes(g, q, tag), scan_seed_nodes(g, q, tag));
    }
    for (int i = 0; i < 100; ++i) {
      // Every tenth late node is long enough that its repeated words are skipped up front.
      auto late = make_node("late" + std::to_string(round) + "-" + std::to_string(i),
                            text(i % 10 == 0 ? 400 : 8), 0, std::nullopt);
      // Copied into all before the move, so the rebuilt graph sees every late node.
      all.push_back(late);
      ensure_node(g, std::move(late));
    }
  }

  // Patched and rebuilt graphs: the same ids for every query (the retired set aside).
  Graph rebuilt = build_graph(all, {});
  // The rebuilt graph has no retired nodes, so the patched one drops its set to compare like with
  // like.
  g.retired.clear();
  // Compares seeds as sorted node id strings, so the check does not depend on index numbering.
  const auto ids = [](const Graph& graph, const std::vector<uint32_t>& seeds) {
    std::vector<std::string> out;
    for (uint32_t s : seeds) out.push_back(graph.node_id(s));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int k = 0; k < 300; ++k) {
    const std::string q = query(k);
    SCOPED_TRACE(::testing::PrintToString(q));
    EXPECT_EQ(ids(g, find_seed_nodes(g, q, std::nullopt)),
              ids(rebuilt, find_seed_nodes(rebuilt, q, std::nullopt)));
  }
}

// A vocabulary of thousands of words, so the index's tables grow many times over while nodes
// arrive, short texts one by one and long ones (new words among known ones and repeats) in
// blocks: every word still finds exactly its nodes, before and after more nodes arrive.
TEST(SeedsTest, WordIndexKeepsEveryWordAsItGrows) {
  std::mt19937 rng(11);
  // 7919 shares no factor with 100003, so i * 7919 mod 100003 differs for every i below 100003,
  // and each index names a distinct word.
  const auto word = [](size_t i) { return "w" + std::to_string(i * 7919 % 100003); };
  auto text = [&](size_t words, size_t vocabulary) {
    std::string s;
    for (size_t i = 0; i < words; ++i) s += (i ? " " : "") + word(rng() % vocabulary);
    return s;
  };
  std::vector<NodeRecord> nodes;
  // 500 short texts of 12 words each, drawn from the first 3000 words.
  for (int i = 0; i < 500; ++i) nodes.push_back(chunk("n" + std::to_string(i), text(12, 3000)));
  Graph g = build_graph(nodes, {});
  std::vector<NodeRecord> all = std::move(nodes);
  const auto check = [&](size_t vocabulary) {
    for (size_t w = 0; w < vocabulary; w += 13) {
      // Each word bare, padded with spaces, and cut to its first three characters, which matches
      // every word sharing that prefix.
      for (const std::string& q : {word(w), " " + word(w) + " ", word(w).substr(0, 3)}) {
        SCOPED_TRACE(q);
        // ASSERT stops the check at the first mismatch instead of flooding the log.
        ASSERT_EQ(find_seed_nodes(g, q, std::nullopt), scan_seed_nodes(g, q, std::nullopt));
      }
    }
  };
  check(3000);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto late = make_node("late" + std::to_string(round) + "-" + std::to_string(i),
                            i % 2 ? text(400, 9000) : text(6, 9000), 0, std::nullopt);
      all.push_back(late);
      ensure_node(g, std::move(late));
    }
    check(9000);
  }
  const Graph rebuilt = build_graph(all, {});
  for (size_t w = 0; w < 9000; w += 17) {
    // Compares raw indices, so the patched graph must number its nodes as a fresh build over the
    // same records in the same order does.
    EXPECT_EQ(find_seed_nodes(g, word(w), std::nullopt),
              find_seed_nodes(rebuilt, word(w), std::nullopt));
  }
}

TEST(ProvenanceLabelTest, Forms) {
  const std::string fifty(50, 'x');
  // A 50-character source is cut to 39 characters plus an ellipsis inside the quotes.
  EXPECT_EQ(provenance_label(3, "caused", fifty),
            "[spread hop=3 via caused\u2190\"" + std::string(39, 'x') + "\u2026\"]");
  // Without a source text the label drops the via part, even when a kind is given.
  EXPECT_EQ(provenance_label(2, std::nullopt, std::nullopt), "[spread hop=2]");
  EXPECT_EQ(provenance_label(2, "fact", std::nullopt), "[spread hop=2]");
  // Hop 0 is always a seed, whatever kind and source are passed.
  EXPECT_EQ(provenance_label(0, "caused", "src"), "[seed]");
}

class RenderTest : public ::testing::Test {
 protected:
  // Node 0 is s, so an ActivatedNode with source 0 names the source text as its source.
  RenderTest() : graph_(build_graph({chunk("s", "the source text"), chunk("x", "x")}, {})) {}

  // Builds an ActivatedNode directly, so the render tests need no spreading run.
  static ActivatedNode node(std::string text, float activation, uint8_t hop = 0,
                            std::optional<EdgeKind> kind = std::nullopt, uint32_t source = 0) {
    ActivatedNode a;
    a.text = std::move(text);
    a.activation = activation;
    a.hop = hop;
    a.kind = kind;
    a.source = source;
    return a;
  }

  Graph graph_;
};

TEST_F(RenderTest, HeaderItemsSignsAndProvenance) {
  std::vector<ActivatedNode> nodes = {node("seed text", 0.75f),
                                      node("negative", -0.3f, 1, EdgeKind::kPrevented, 0),
                                      node("positive", 0.3f, 2)};
  // The percent is the rounded size of the activation and the sign follows it: -0.3 renders as
  // 30%-.
  EXPECT_EQ(render_recall(graph_, nodes, Direction::kForward, 10, "l2", 0, true),
            "[hippocampus/forward/l2] Activated 3/3 nodes via spreading activation:\n\n"
            "1. [75%+] \"seed text\"\n"
            "   \u21b3 [seed]\n"
            "2. [30%-] \"negative\"\n"
            "   \u21b3 [spread hop=1 via prevented\u2190\"the source text\"]\n"
            "3. [30%+] \"positive\"\n"
            "   \u21b3 [spread hop=2]\n");
  // With a top count of 0 nothing is listed, but the header still counts all 3 nodes as the total.
  EXPECT_EQ(render_recall(graph_, nodes, Direction::kReverse, 0, "l1", 0, false),
            "[hippocampus/reverse/l1] Activated 0/3 nodes via spreading activation:\n\n");
}

TEST_F(RenderTest, TokenBudget) {
  std::vector<ActivatedNode> nodes = {node("a", 0.9f), node("b", 0.5f), node("c", 0.2f)};
  // At l1 a budget of 150 tokens fits two items; provenance is off, so no arrow lines appear.
  EXPECT_EQ(render_recall(graph_, nodes, Direction::kForward, 5, "l1", 150, false),
            "[hippocampus/forward/l1] Activated 3/3 nodes via spreading activation (token "
            "budget: 150):\n\n"
            "1. [90%+] \"a\"\n"
            "2. [50%+] \"b\"\n"
            "\u2026 1 more result(s) truncated (token budget)\n");
  // With a top count of 2, the truncation count covers the two selected items, not all three, and
  // a budget of 10 fits none of them.
  EXPECT_EQ(render_recall(graph_, nodes, Direction::kForward, 2, "l0", 10, false),
            "[hippocampus/forward/l0] Activated 2/3 nodes via spreading activation (token "
            "budget: 10):\n\n"
            "\u2026 2 more result(s) truncated (token budget)\n");
}

TEST_F(RenderTest, DetailLevelsShortenTexts) {
  const std::string forty(40, 'a');
  const std::string forty_one(41, 'b');
  const std::string long_text(120, 'c');
  std::vector<ActivatedNode> nodes = {node(forty, 0.9f), node(forty_one, 0.8f),
                                      node(long_text, 0.7f)};
  // l0 keeps up to 40 characters: 40 pass whole, and 41 become 39 plus an ellipsis.
  const std::string l0 = render_recall(graph_, nodes, Direction::kForward, 3, "l0", 0, false);
  EXPECT_NE(l0.find("\"" + forty + "\""), std::string::npos);
  EXPECT_NE(l0.find("\"" + std::string(39, 'b') + "\u2026\""), std::string::npos);
  const std::string l1 = render_recall(graph_, nodes, Direction::kForward, 3, "l1", 0, false);
  // l1 keeps up to 80 characters.
  EXPECT_NE(l1.find("\"" + std::string(79, 'c') + "\u2026\""), std::string::npos);
  // An unknown level name still appears in the header and leaves texts whole.
  const std::string other =
      render_recall(graph_, nodes, Direction::kForward, 3, "verbose", 0, false);
  EXPECT_NE(other.find("[hippocampus/forward/verbose]"), std::string::npos);
  EXPECT_NE(other.find("\"" + long_text + "\""), std::string::npos);
  // Other levels cost 100 tokens an item: 250 tokens show two of three.
  const std::string budgeted =
      render_recall(graph_, nodes, Direction::kForward, 3, "l2", 250, false);
  EXPECT_NE(budgeted.find("2. [80%+]"), std::string::npos);
  EXPECT_NE(budgeted.find("\u2026 1 more result(s) truncated (token budget)\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::hippocampus

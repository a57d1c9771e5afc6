/*
 * Tests for invalidate_decision and invalidate_pattern. Each test checks the returned message, the
 * valid_to column in the store and, once a graph is built, the links left in it. Invalidating
 * closes a row by setting valid_to, and a second attempt is refused. Invalidating a decision also
 * lists later live decisions whose influenced_by cites it. A built graph keeps a link between two
 * nodes while a live edge of that kind still joins them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/memory/causal.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::memory {
namespace {

using causal_testing::CausalTest;

// Adds a link counter that reads the built graph directly, so tests can see what invalidation
// patched without going through search.
class InvalidateTest : public CausalTest {
 protected:
  // Active graph links from -> to, in the built rows and among the added edges.
  int active_links(const std::string& from, const std::string& to) {
    // graph_mu is held for the whole read, so the built rows and added_out are seen in one
    // consistent state.
    std::lock_guard lock(mem().graph_mu);
    const auto& g = *mem().graph.graph;
    auto f = g.find(from);
    auto t = g.find(to);
    // Returns 0 when either end is not a graph node, so a pair never seen in the build counts as
    // no links.
    if (!f || !t) return 0;
    int n = 0;
    // row_ptr[f] to row_ptr[f + 1] spans f's outgoing entries in col_idx. Parallel edges to the
    // same target each count, which is why two causal twins and two pattern edges give 4.
    for (uint32_t pos = g.row_ptr[*f]; pos < g.row_ptr[*f + 1]; ++pos) {
      n += g.col_idx[pos] == *t && g.edge_active[pos];
    }
    // Edges added after the build sit in added_out, keyed by source node, and count the same way
    // as the built rows.
    if (auto it = g.added_out.find(*f); it != g.added_out.end()) {
      for (const auto& e : it->second) n += e.other == *t && e.active;
    }
    return n;
  }
  std::string id(int64_t v) { return std::to_string(v); }
};

// Walks an unknown id, a first invalidation with a reason, and a repeat that is refused without
// touching the stored timestamp.
TEST_F(InvalidateTest, InvalidatesOnceAndEchoesTheReason) {
  const int64_t e = decision("1", "cache everything", "stale data");
  EXPECT_EQ(invalidate_decision(mem(), 999), "❌ Edge #999 not found.");
  EXPECT_EQ(invalidate_decision(mem(), e, "wrong outcome"),
            "✅ Invalidated edge #" + id(e) +
                ": \"cache everything\" →(caused)→ \"stale data\" (reason: wrong outcome). It will "
                "no longer appear in search/trace results, but is kept for audit.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"), 1);
  // Saves the closing timestamp so the repeat call can be shown to leave valid_to as the first
  // call set it.
  const int64_t closed_at = scalar("SELECT valid_to FROM causal_edges WHERE id = " + id(e));
  EXPECT_EQ(invalidate_decision(mem(), e),
            "❌ Edge #" + id(e) +
                " was already invalidated: \"cache everything\" →(caused)→ \"stale data\"");
  EXPECT_EQ(scalar("SELECT valid_to FROM causal_edges WHERE id = " + id(e)), closed_at);
  // No graph was built: nothing to patch.
  EXPECT_EQ(mem().graph_patches.load(), 0u);
}

// Seven rows cite root, and one of them is retired. The warning counts six, names five and folds
// the sixth into "(+1 more)".
TEST_F(InvalidateTest, WarnsAboutLiveDecisionsItInfluenced) {
  const int64_t root = decision("r", "pin the version", "builds stable");
  const std::string long_text(60, 'z');
  std::vector<int64_t> cited;
  for (int i = 0; i < 6; ++i) {
    cited.push_back(
        decision("c" + std::to_string(i), i == 0 ? long_text : "follow " + id(i), "fine " + id(i)));
  }
  const int64_t dead = decision("x", "retired follower", "meh");
  // The id >= cited[0] filter also covers the dead edge, so dead cites root too until the next
  // statement retires it.
  exec("UPDATE causal_edges SET influenced_by = '[" + id(root) + "]' WHERE id >= " + id(cited[0]));
  exec("UPDATE causal_edges SET valid_to = 1 WHERE id = " + id(dead));

  const auto text = invalidate_decision(mem(), root);
  // The 60-character decision is shown as 49 characters followed by "…".
  std::string expected_items =
      "#" + id(cited[0]) + " \"" + std::string(49, 'z') + "…\" → \"fine 0\"";
  // Only cited[1] to cited[4] are listed after the first item; cited[5] appears only in the "(+1
  // more)" count.
  for (int i = 1; i < 5; ++i) {
    expected_items += ", #" + id(cited[i]) + " \"follow " + id(i) + "\" → \"fine " + id(i) + "\"";
  }
  EXPECT_EQ(text, "✅ Invalidated edge #" + id(root) +
                      ": \"pin the version\" →(caused)→ \"builds stable\". It will no longer "
                      "appear in search/trace results, but is kept for audit.\n⚠️ This edge "
                      "influenced 6 later decision(s): " +
                      expected_items + " (+1 more) — consider reviewing them.");

  // Cited only by a retired edge: no warning.
  const int64_t lone = decision("l", "lonely", "alone");
  exec("UPDATE causal_edges SET influenced_by = '[" + id(lone) + "]' WHERE id = " + id(dead));
  // lone's only citer is the retired dead edge, so no warning marker appears.
  EXPECT_EQ(invalidate_decision(mem(), lone).find("⚠️"), std::string::npos);
}

// Two causal twins and two pattern edges join d1 and o1: the graph keeps every link that still
// stands for a live edge, and the last invalidation of each kind turns off that kind's links.
TEST_F(InvalidateTest, GraphKeepsWhatStaysLiveBetweenTheEnds) {
  // first and twin both join d1 to o1, and decision 2 adds d2 to o2 as a control pair that no step
  // touches.
  const int64_t first = decision("1", "use a queue", "latency down");
  const int64_t twin = edge({.from = "d1", .to = "o1", .confidence = 0.7});
  decision("2", "other", "thing");
  exec(
      "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, "
      "discovered_at) VALUES ('d1', 'o1', 'similar_to', 'queues', 0.8, 0), "
      "('d1', 'o1', 'contradicts', 'queues', 0.6, 0)");
  // The test assumes the two inserted pattern rows got consecutive ids, so pattern + 1 is the
  // contradicts row.
  const int64_t pattern = scalar("SELECT MIN(id) FROM meta_causal_edges");
  ensure_graph_built(mem());
  ASSERT_TRUE(graph_is_built(mem()));
  ASSERT_EQ(active_links("d1", "o1"), 4);

  struct Step {
    const char* name;
    std::function<std::string()> invalidate;
    int links_left;
  };
  // Expected counts run 4, 3, 3, 1, 0. One twin drops one link. The first pattern edge drops none.
  // The second drops both pattern links. The last twin drops the final link.
  const Step steps[] = {
      {"one causal twin", [&] { return invalidate_decision(mem(), first); }, 3},
      {"one pattern edge", [&] { return invalidate_pattern(mem(), pattern); }, 3},
      {"the other pattern edge", [&] { return invalidate_pattern(mem(), pattern + 1); }, 1},
      {"the other causal twin", [&] { return invalidate_decision(mem(), twin); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step must succeed, meaning its message begins with "✅".
    EXPECT_EQ(step.invalidate().rfind("✅", 0), 0u);
    EXPECT_EQ(active_links("d1", "o1"), step.links_left);
    // The d2 to o2 link stays at 1 throughout, showing that patches touch only the invalidated
    // pair.
    EXPECT_EQ(active_links("d2", "o2"), 1);
  }
  // The store closes only the edges asked for.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL"), 1);
}

TEST_F(InvalidateTest, PatternEdges) {
  decision("1", "retry with backoff", "recovered");
  decision("2", "retry at once", "throttled");
  exec(
      "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, "
      "discovered_at) VALUES ('d1', 'd2', 'contradicts', 'retries', 0.8, 0)");
  const int64_t m = scalar("SELECT MAX(id) FROM meta_causal_edges");
  EXPECT_EQ(invalidate_pattern(mem(), m + 1), "❌ Pattern edge #" + id(m + 1) + " not found.");
  EXPECT_EQ(invalidate_pattern(mem(), m, "noise"),
            "✅ Invalidated pattern edge #" + id(m) +
                ": \"retry with backoff\" --[contradicts]--> \"retry at once\" (reason: noise). It "
                "will no longer appear in search_patterns or spreading activation, but is kept "
                "for audit.");
  EXPECT_EQ(invalidate_pattern(mem(), m),
            "❌ Pattern edge #" + id(m) +
                " was already invalidated: \"retry with backoff\" --[contradicts]--> \"retry at "
                "once\"");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"), 0);
}

}  // namespace
}  // namespace tarnwick::memory

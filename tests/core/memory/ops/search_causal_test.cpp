/*
 * Tests search_causal: first the pure render_edge_hit formatting at each detail level, then the
 * keyword, BM25, semantic and graph paths. The fixture's edge helper records a tagged decision and
 * then overwrites the newest edge's confidence, which fixes the ranking. The listing and BM25
 * tests check how ranking, limits, token budgets and read errors shape the header and the lines.
 * The explain tests check the seed markers and the contradicting-history section that follows the
 * hits.
 */
#include "core/memory/ops/search_causal.hpp"

#include <gtest/gtest.h>

#include "core/memory/ops/record_decision.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

// Builds a fixed edge #7, relation "enabled", whose confidence 0.625 renders as 63%; passing
// superseded_by turns on the superseded warning where the level shows it.
store::EdgeRow row(std::string cause, std::optional<int64_t> superseded_by = std::nullopt) {
  store::EdgeRow e;
  e.id = 7;
  e.decision = std::move(cause);
  e.outcome = "it worked";
  e.relation = "enabled";
  e.confidence = 0.625;
  e.superseded_by = superseded_by;
  return e;
}

TEST(RenderEdgeHit, DetailLevels) {
  // At l0 the 45-character decision is cut to 39 characters plus an ellipsis, with no quotes, no
  // confidence and no superseded note. The paired number is 25 at l0, 60 at l1 and 100 at l2 and
  // above.
  const std::string cause45(45, 'c');
  EXPECT_EQ(
      render_edge_hit(row(cause45, 9), 3, "l0"),
      std::make_pair("3. (#7) [untagged] " + std::string(39, 'c') + "… →(enabled)→ it worked\n",
                     size_t{25}));
  const std::string note =
      "   ⚠ superseded later by a newer memory — check it before relying on this\n";
  EXPECT_EQ(render_edge_hit(row("x", 9), 1, "l1").first,
            "1. (#7) [untagged] \"x\"\n   →(enabled)→ \"it worked\" (confidence: 63%)\n" + note);
  // The note appears only when superseded_by is set; the l1 figure stays 60 either way.
  EXPECT_EQ(render_edge_hit(row("x"), 1, "l1").second, 60u);
  auto e = row("x", 9);
  e.task_tag = "ops";
  // "l5" and the empty level render exactly like l2, with a separate confidence line and a
  // trailing blank line; the task tag replaces "[untagged]".
  for (const char* level : {"l2", "l5", ""}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(
        render_edge_hit(e, 2, level),
        std::make_pair(
            "2. (#7) [ops] \"x\"\n   →(enabled)→ \"it worked\"\n   confidence: 63%\n" + note + "\n",
            size_t{100}));
  }
}

class SearchCausalTest : public testing::OpsTest {
 protected:
  void edge(const std::string& d, const std::string& o, const std::string& tag, double confidence) {
    record_decision(memory(), d, o, "caused", tag);
    exec("UPDATE causal_edges SET confidence = " + std::to_string(confidence) +
         " WHERE id = (SELECT MAX(id) FROM causal_edges)");
  }
};

TEST_F(SearchCausalTest, KeywordListingWithoutQuery) {
  EXPECT_EQ(search_causal(memory()),
            "[keyword] 📭 No past causal episodes found matching your query.");
  edge("use a cache", "pages fast", "web", 0.9);
  edge("skip tests", "deploy crashed", "ops", 0.5);
  edge("pin  versions", "build stable", "ops", 0.7);
  // Limit 2 keeps the two highest confidences, 0.9 (#1) and 0.7 (#3), in that order, while "Found
  // 3" still counts every match.
  EXPECT_EQ(
      search_causal(memory(), std::nullopt, std::nullopt, 2),
      "[keyword] Found 3 past episode(s) (showing 2):\n\n"
      "1. (#1) [web] \"use a cache\"\n   →(caused)→ \"pages fast\"\n   confidence: 90%\n\n"
      "2. (#3) [ops] \"pin  versions\"\n   →(caused)→ \"build stable\"\n   confidence: 70%\n\n");
  // A blank query is a LIKE pattern of blanks; explain marks every row as a seed.
  EXPECT_EQ(search_causal(memory(), "ops", "  ", 5, "l0", 10, true),
            "[keyword] Found 1 past episode(s) (showing 1):\n\n"
            "1. (#3) [ops] \"pin  versions\"\n   →(caused)→ \"build stable\"\n   confidence: 70%\n"
            "   ↳ [seed]\n\n");
}

TEST_F(SearchCausalTest, Bm25PathBudgetAndErrors) {
  // Without the graph, a query goes to BM25, and the header names the level only when one was
  // passed.
  without_graph();
  edge("retry the flaky upload", "upload succeeded", "t", 0.9);
  edge("retry with backoff", "upload succeeded later", "t", 0.8);
  edge("retry forever", "upload queue jammed", "t", 0.7);
  // At l2 each hit costs 100 against the budget of 150: the first hit fits, a second would reach
  // 200, so two are reported as truncated and only one "#" line appears.
  const std::string answer = search_causal(memory(), std::nullopt, "upload", 5, "l2", 150);
  EXPECT_EQ(answer.rfind("[bm25/l2] Found 3 past episode(s) (token budget: 150):\n\n1. (#", 0), 0u)
      << answer;
  EXPECT_TRUE(answer.ends_with("\n\n… 2 more result(s) truncated (token budget)\n")) << answer;
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '#'), 1);

  EXPECT_EQ(search_causal(memory(), std::nullopt, "kubernetes"),
            "[bm25] 📭 No past causal episodes found matching your query.");

  // A text confidence makes reading the rows fail, and the failure is returned as the answer.
  exec("UPDATE causal_edges SET confidence = 'high'");
  EXPECT_EQ(search_causal(memory()).rfind("❌ Search failed: ", 0), 0u);
}

TEST_F(SearchCausalTest, SemanticPathAndEmptySemanticAnswer) {
  without_graph();
  use_embeddings();
  // Every embedding comes back as the same vector, so any query matches the recorded edge
  // semantically.
  embed_all_as({1, 0});
  edge("add an index", "queries fast", "db", 0.8);
  const std::string answer = search_causal(memory(), std::nullopt, "speed up queries", 5, "l5");
  EXPECT_EQ(answer,
            "[semantic/l5] Found 1 past episode(s):\n\n1. (#1) [db] \"add an index\"\n"
            "   →(caused)→ \"queries fast\"\n   confidence: 80%\n\n");
  // Another tag: the semantic search answers with nothing and BM25 is not tried.
  EXPECT_EQ(search_causal(memory(), "web", "add an index"),
            "[semantic] 📭 No past causal episodes found matching your query.");
}

TEST_F(SearchCausalTest, ExplainAddsProvenanceAndContrast) {
  without_graph();
  // Outcome polarity sets the roles: "passed" is a success belief, "failed" and "crashed" oppose
  // it, and "was quiet" takes neither side.
  edge("deploy on friday", "deploy passed", "ops", 0.9);       // top hit: positive
  edge("deploy without review", "deploy failed", "ops", 0.8);  // opposing
  edge("deploy at night", "deploy crashed", "ops", 0.7);       // opposing
  edge("deploy blue green", "deploy was quiet", "ops", 0.6);   // undecided
  // A budget of 0 imposes no truncation here, and explain adds the seed marker under each head
  // hit.
  const std::string answer = search_causal(memory(), "ops", "deploy", 5, "l0", 0, true);
  const size_t contrast =
      answer.find("\n⚠️ contradicting history (2 episode(s) opposing the top belief):\n\n");
  ASSERT_NE(contrast, std::string::npos) << answer;
  const std::string head = answer.substr(0, contrast);
  EXPECT_EQ(head.rfind("[bm25/l0] Found 4 past episode(s):\n\n", 0), 0u) << head;
  EXPECT_NE(
      head.find("1. (#1) [ops] deploy on friday →(caused)→ deploy passed\n   ↳ [seed]\n\n2. "),
      std::string::npos)
      << head;
  // Opposing hits keep the search's rank order (BM25 ranks the crash above the failure here).
  EXPECT_EQ(answer.substr(contrast),
            "\n⚠️ contradicting history (2 episode(s) opposing the top belief):\n\n"
            "1. (#3) [ops] deploy at night →(caused)→ deploy crashed\n"
            "   ↳ [contradiction: opposes the success-belief of your top hit]\n\n"
            "2. (#2) [ops] deploy without review →(caused)→ deploy failed\n"
            "   ↳ [contradiction: opposes the success-belief of your top hit]\n\n");

  // No task tag: the scope note; all candidates undecided: nothing found.
  const std::string untagged = search_causal(memory(), std::nullopt, "deploy", 5, "l0", 0, true);
  EXPECT_NE(untagged.find("success-belief of your top hit (no task_tag scope)]"),
            std::string::npos);
  // With "quiet" the top hit is undecided, so there is no belief to oppose and the section reports
  // none.
  EXPECT_TRUE(search_causal(memory(), std::nullopt, "quiet", 5, "l0", 0, true)
                  .ends_with("\n⚠️ contradicting history: none found in top evidence pool.\n"));
}

TEST_F(SearchCausalTest, GraphAnswerStillGetsContrast) {
  edge("deploy on friday", "deploy passed", "ops", 0.9);
  edge("deploy without review", "deploy failed", "ops", 0.8);
  // Once the graph is built, the answer comes from the forward activation path, yet explain still
  // appends the contrast section.
  ensure_graph_built(memory());
  const std::string answer = search_causal(memory(), std::nullopt, "deploy", 5, "l1", 0, true);
  EXPECT_EQ(answer.rfind("[hippocampus/forward/l1] Activated ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\n⚠️ contradicting history (1 episode(s) opposing the top belief):"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace tarnwick::memory

/*
 * Tests search_memory, the unified search over facts and causal lessons. It covers the intent
 * classifier that picks which layer to keep, the per-level line renderers for facts and edges, and
 * input checks that run before any recall. It also covers the header counts under a token budget
 * and the seed markers of explain mode. The fixture counts recall_audit rows to show which calls
 * performed a recall.
 */
#include "core/memory/ops/search_memory.hpp"

#include <gtest/gtest.h>

#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/record_fact.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

// Cue groups are checked in a fixed order, causal first, then factual, listing and chain. Time
// expressions classify as factual, while a version number or a query with no cue, the empty one
// included, gives kOther.
TEST(IntentRouter, CueGroupsInOrder) {
  struct Case {
    const char* query;
    QueryIntent intent;
  };
  const Case cases[] = {
      {"Why did the deploy fail?", QueryIntent::kCausal},
      {"部署为什么失败", QueryIntent::kCausal},
      {"这次事故的根因", QueryIntent::kCausal},
      {"what was the LESSON here", QueryIntent::kCausal},
      {"list of things and why", QueryIntent::kCausal},  // causal is tested first
      {"What is the database port", QueryIntent::kFactual},
      {"项目的技术栈", QueryIntent::kFactual},
      {"how many replicas", QueryIntent::kFactual},
      {"谁负责这个", QueryIntent::kFactual},
      {"recent decisions please", QueryIntent::kListing},
      {"最近的决定", QueryIntent::kListing},
      {"show the traceback", QueryIntent::kChain},
      {"multi-hop effects", QueryIntent::kChain},
      {"连锁反应", QueryIntent::kChain},
      {"deploys last week", QueryIntent::kFactual},
      {"昨天的部署", QueryIntent::kFactual},
      {"release on 2024-05-01", QueryIntent::kFactual},
      {"notes from 5/1", QueryIntent::kFactual},
      {"2024年的计划", QueryIntent::kFactual},
      {"upgrade to version 3.2", QueryIntent::kOther},
      {"redis cache tuning", QueryIntent::kOther},
      {"", QueryIntent::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(classify_intent(c.query), c.intent);
  }
}

TEST(SearchMemoryRender, FactAndEdgeLines) {
  store::FactRow f;
  f.id = 3;
  f.key = "motto";
  f.scope = "user";
  f.value = std::string(70, 'v');
  f.confidence = 0.125;
  // The 70-character value is cut to 39 characters at l0 and l1, and to 59 at l2. Confidence 0.125
  // appears as 13% from l1 on, and the paired figures are 25, 60 and 100.
  EXPECT_EQ(render_fact_line(2, f, "l0"),
            std::make_pair("  #2 [user] motto = \"" + std::string(39, 'v') + "…\"\n", size_t{25}));
  EXPECT_EQ(
      render_fact_line(2, f, "l1"),
      std::make_pair("  #2 [user] motto = \"" + std::string(39, 'v') + "…\" (confidence: 13%)\n",
                     size_t{60}));
  EXPECT_EQ(
      render_fact_line(2, f, "l2"),
      std::make_pair("  #2 [user] motto = \"" + std::string(59, 'v') + "…\" (confidence: 13%)\n",
                     size_t{100}));

  store::EdgeRow e;
  e.id = 9;
  e.decision = std::string(55, 'd');
  e.outcome = "ok";
  e.relation = "caused";
  e.confidence = 0.5;
  // Edge lines cut the decision to 39 characters unquoted at l0 and to 49 quoted from l1; the
  // confidence appears only at l2.
  EXPECT_EQ(render_edge_line(4, e, "l0").first,
            "  #4 (#9) [untagged] " + std::string(39, 'd') + "… →(caused)→ ok\n");
  e.task_tag = "ops";
  EXPECT_EQ(render_edge_line(4, e, "l1"),
            std::make_pair("  #4 (#9) [ops] \"" + std::string(49, 'd') + "…\" →(caused)→ \"ok\"\n",
                           size_t{60}));
  EXPECT_EQ(render_edge_line(4, e, "l2").first, "  #4 (#9) [ops] \"" + std::string(49, 'd') +
                                                    "…\" →(caused)→ \"ok\" (confidence: 50%)\n");
}

class SearchMemoryTest : public testing::OpsTest {
 protected:
  // Counts recall_audit rows, one per call that actually ran a recall.
  int64_t audits() { return scalar("SELECT COUNT(*) FROM recall_audit"); }
};

TEST_F(SearchMemoryTest, ValidationRunsNoRecall) {
  // Scope and detail level are checked exactly, so "L2", "l3" and the empty level are refused here
  // although search_causal accepts "l5" and "". None of these refusals writes an audit row.
  EXPECT_EQ(search_memory(memory(), "q", std::nullopt, "User"),
            "❌ Invalid scope 'User' — use one of: user, session, agent");
  for (const char* level : {"L2", "l3", ""}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(search_memory(memory(), "q", std::nullopt, std::nullopt, std::nullopt, level),
              std::string("❌ Invalid detail_level '") + level + "' — use one of: l0, l1, l2");
  }
  EXPECT_EQ(audits(), 0);
  // A valid query that finds nothing still counts as a recall and adds one audit row.
  EXPECT_EQ(search_memory(memory(), "anything"),
            "[unified/bm25] 📭 No memories found matching your query in any layer.");
  EXPECT_EQ(audits(), 1);
}

TEST_F(SearchMemoryTest, IntentDropsTheLayerNotAskedFor) {
  without_graph();
  record_fact(memory(), "database_port", "5432 on the deploy host", "user", 0.9);
  record_decision(memory(), "closed the database port", "deploy failed", "caused", "ops");

  // A query with no intent cue keeps both layers; the lesson recorded through record_decision
  // shows confidence 60%.
  const std::string both = search_memory(memory(), "database port deploy");
  EXPECT_EQ(
      both.rfind("[unified/bm25] Found 2 memories across 2 layer(s):\n\n📊 Facts (1):\n  #", 0), 0u)
      << both;
  EXPECT_NE(both.find("\n\n🔗 Rudada lessons (1):\n  #"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("(confidence: 60%)\n")) << both;

  // "why" makes the query causal, so the matching fact is dropped and only the lesson stays.
  const std::string why = search_memory(memory(), "why did the deploy fail database port");
  EXPECT_EQ(
      why.rfind("[unified/bm25] Found 1 memories across 1 layer(s):\n\n🔗 Rudada lessons (1):\n", 0),
      0u)
      << why;
  // "what is" makes the query factual, so the lesson is dropped.
  const std::string what = search_memory(memory(), "what is the database port for deploy");
  EXPECT_EQ(what.rfind("[unified/bm25] Found 1 memories across 1 layer(s):\n\n📊 Facts (1):\n", 0),
            0u)
      << what;
  EXPECT_TRUE(what.ends_with("(confidence: 90%)\n\n")) << what;

  // A causal question that finds facts only keeps them.
  const std::string facts_only = search_memory(memory(), "why 5432 host");
  EXPECT_EQ(
      facts_only.rfind("[unified/bm25] Found 1 memories across 1 layer(s):\n\n📊 Facts (1):", 0), 0u)
      << facts_only;
}

TEST_F(SearchMemoryTest, TokenBudgetAndExplain) {
  without_graph();
  record_fact(memory(), "deploy_window", "friday deploy evenings", "user", 0.9);
  record_decision(memory(), "deploy friday", "deploy failed", "caused", "ops");
  record_decision(memory(), "deploy monday", "deploy passed", "caused", "ops");

  const std::string budget =
      search_memory(memory(), "deploy", std::nullopt, std::nullopt, std::nullopt, "l2", 120);
  EXPECT_EQ(budget.rfind("[unified/bm25] Found 3 memories across 2 layer(s):\n\n📊 Facts (1):\n", 0),
            0u)
      << budget;
  EXPECT_EQ(std::count(budget.begin(), budget.end(), '#'), 1) << budget;
  EXPECT_TRUE(
      budget.ends_with("🔗 Rudada lessons (2):\n… 2 more result(s) truncated (token budget)\n"))
      << budget;

  // A budget of 0 gives the same answer as passing no budget.
  EXPECT_EQ(search_memory(memory(), "deploy", std::nullopt, std::nullopt, std::nullopt, "l0", 0),
            search_memory(memory(), "deploy", std::nullopt, std::nullopt, std::nullopt, "l0"));

  const std::string explained =
      search_memory(memory(), "deploy", std::nullopt, std::nullopt, std::nullopt, "l0", 0, true);
  size_t lines = 0;
  size_t seeds = 0;
  // Each loop counts matches, stepping one character past the last one so the same match is not
  // counted twice; explain at l0 marks all three lines as seeds.
  for (size_t at = 0; (at = explained.find("\n  #", at)) != std::string::npos; ++at) ++lines;
  for (size_t at = 0; (at = explained.find("\n    ↳ [seed]\n", at)) != std::string::npos; ++at) {
    ++seeds;
  }
  EXPECT_EQ(lines, 3u) << explained;
  EXPECT_EQ(seeds, 3u) << explained;
}

}  // namespace
}  // namespace tarnwick::memory

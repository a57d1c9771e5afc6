// A process that keeps writing answers as one that opens the same file afresh: the graph it
// patches, its word index, the postings index and the chunk-text copy that follow its writes
// give the same answers as those built from the store. And every read tool still answers when
// a short query seeds every node of the graph.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/memory/causal.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/memory/ops/counterfactual.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/memory/ops/search_facts.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/trace_cause.hpp"
#include "core/store/decisions.hpp"
#include "core/store/edges.hpp"
#include "core/util/clock.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

struct ReadTool {
  const char* name;
  std::function<std::string(Memory&, const std::string&)> call;
};

const std::vector<ReadTool>& read_tools() {
  static const std::vector<ReadTool> all = {
      {"search_memory",
       [](Memory& m, const std::string& q) {
         return search_memory(m, q, std::nullopt, std::nullopt, 10, "l2", std::nullopt, true);
       }},
      {"search_causal",
       [](Memory& m, const std::string& q) {
         return search_causal(m, std::nullopt, q, 10, "l2", std::nullopt, true);
       }},
      {"search_facts", [](Memory& m, const std::string& q) { return search_facts(m, q); }},
      {"search_patterns", [](Memory& m, const std::string& q) { return search_patterns(m, q); }},
      {"trace_cause", [](Memory& m, const std::string& q) { return trace_cause(m, q); }},
      {"trace_cause_chain",
       [](Memory& m, const std::string& q) { return trace_cause_chain(m, q, 3, 0.0, 50); }},
      {"intervention_query",
       [](Memory& m, const std::string& q) {
         return intervention_query(m, q, std::nullopt, 3, 50);
       }},
      {"counterfactual_query",
       [](Memory& m, const std::string& q) { return counterfactual_query(m, q, "undo " + q); }},
      {"causal_directory", [](Memory& m, const std::string&) { return causal_directory(m); }},
      {"prediction_report", [](Memory& m, const std::string&) { return prediction_report(m); }},
      {"reconstruct_lesson",
       [](Memory& m, const std::string& q) { return reconstruct_lesson(m, q); }},
  };
  return all;
}

class LiveProcessTest : public testing::OpsTest {
 protected:
  // Records an edge as the decision tool does (store, graph patch, change count), at a fixed
  // confidence of 0.5 and a time of its own, so the patched graph and a loaded one agree on node
  // order, q-values and edge order.
  void write(const std::string& decision, const std::string& outcome, int64_t at) {
    auto written = store::record_decision_full(store(), decision, outcome, "caused", 0.5, "t",
                                               "test", at, "neutral", std::nullopt, std::nullopt);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto edge = store::get_edge(store(), written->edge_id);
    ASSERT_TRUE(edge.ok() && *edge);
    apply_edge_to_graph(memory(), **edge);
    count_change(memory());
  }
};

TEST_F(LiveProcessTest, WritingProcessAnswersAsAFreshOne) {
  std::mt19937 rng(17);
  const std::vector<std::string> words = {"tok5",  "tok51", "tok512", "deploy", "Über", "über",
                                          "日本語", "cache", "the",    "and",    "latency",
                                          "naïve", "x\xff"};
  const auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[rng() % words.size()];
    return s;
  };
  const std::vector<std::string> fixed = {"",      "the and", "tok5",   "TOK51 deploy",
                                          "\xff",  "über",    "日本語", "cache latency",
                                          "zzz q", "5"};
  ensure_graph_built(memory());
  ASSERT_TRUE(graph_is_built(memory()));

  std::vector<std::string> queries = fixed;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 300; ++i) {
    // A third of the decisions are earlier outcomes, so edges chain through shared chunks.
    const std::string decision = i > 0 && i % 3 == 0 ? outcomes[rng() % outcomes.size()]
                                                     : phrase(4) + " d" + std::to_string(i);
    outcomes.push_back(phrase(5) + " o" + std::to_string(i));
    write(decision, outcomes.back(), 1700000000 + i);
    if (i % 20 == 19) {
      // The writing process reads as it goes, so its caches are built early and then follow.
      queries.push_back(phrase(1 + static_cast<int>(rng() % 2)));
      for (const auto& tool : read_tools()) (void)tool.call(memory(), queries.back());
    }
  }

  auto reopened = store::open_file(db_path());
  ASSERT_TRUE(reopened.ok());
  auto fresh = std::make_shared<Memory>(std::move(*reopened), "core");
  ensure_graph_built(*fresh);
  ASSERT_EQ(graph_node_count(*fresh), graph_node_count(memory()));
  for (const auto& q : queries) {
    for (const auto& tool : read_tools()) {
      SCOPED_TRACE(std::string(tool.name) + ": " + ::testing::PrintToString(q));
      const std::string writing = tool.call(memory(), q);
      EXPECT_EQ(tool.call(*fresh, q), writing);
    }
  }
}

// Once warm, a process that records and recalls compiles no statement: both paths' statements
// stay in the cache of the connection the pool hands back. A cache too small for them recompiled
// the recall's statements after every write.
TEST_F(LiveProcessTest, RecordingAndRecallingCompileNothingOnceWarm) {
  static int compiles = 0;  // outlives the connections, whichever way the test ends
  const auto count_compiles = [](void* n, int, const char*, const char*, const char*,
                                 const char*) {
    ++*static_cast<int*>(n);
    return SQLITE_OK;
  };
  int round = 0;
  const auto cycle = [&] {
    for (int i = 0; i < 5; ++i, ++round) {
      (void)record_decision(memory(), "enable cache tier " + std::to_string(round),
                            "latency fell by " + std::to_string(round) + " ms", "caused", "t");
    }
    (void)search_memory(memory(), "cache latency");
    (void)search_memory(memory(), "tier " + std::to_string(round));
    (void)search_memory(memory(), "quarterly audit of vendor invoices");  // no seed: BM25 path
  };
  ensure_graph_built(memory());
  cycle();
  {
    // Setting an authorizer expires every compiled statement, so the next cycle recompiles.
    std::lock_guard lock(store().pool->mu);
    ASSERT_FALSE(store().pool->idle.empty());
    for (auto& conn : store().pool->idle) {
      sqlite3_set_authorizer(conn->handle(), count_compiles, &compiles);
    }
  }
  cycle();
  ASSERT_GT(compiles, 0);
  compiles = 0;
  cycle();
  EXPECT_EQ(compiles, 0);
}

// "tok5" is in every text, so it seeds every node of the graph; each tool still answers.
TEST_F(LiveProcessTest, EveryToolAnswersWhenAQuerySeedsEveryNode) {
  for (int i = 0; i < 1500; ++i) {
    write("tok5" + std::to_string(i) + " deploy step", "tok5" + std::to_string(i) + " outcome",
          1700000000 + i);
  }
  ensure_graph_built(memory());
  ASSERT_EQ(graph_node_count(memory()), 3000u);
  for (const auto& tool : read_tools()) {
    SCOPED_TRACE(tool.name);
    const std::string answer = tool.call(memory(), "tok5");
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer.find("\u274c"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace tarnwick::memory

/*
 * Runs associative_recall end to end on a Memory over an in-memory store: seed matching, spreading
 * along causal and fact links, the rendered text and the co-occurrence pairs it queues. Fact nodes
 * are added, retired and re-added through add_fact_node and retire_fact_nodes, which work on the
 * cached graph. The last test reads the patched edges in added_out while holding graph_mu.
 */
#include "core/hippocampus/recall.hpp"

#include <gtest/gtest.h>

#include "core/hippocampus/fact_nodes.hpp"
#include "core/hippocampus/graph.hpp"
#include "core/hippocampus/sparse_code.hpp"
#include "core/memory/memory.hpp"
#include "core/store/edges.hpp"

namespace tarnwick::hippocampus {
namespace {

class RecallTest : public ::testing::Test {
 protected:
  // store_ is optional because the store can only be opened here, where a failure can be asserted.
  void SetUp() override {
    auto s = store::open_in_memory();
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    store_ = *s;
  }
  // Each statement checks out a connection of its own and asserts success, printing the SQL on
  // failure.
  void exec(const std::string& sql) {
    auto conn = store::checkout_connection(*store_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec(sql).ok()) << sql;
  }
  std::shared_ptr<memory::Memory> make() {
    return std::make_shared<memory::Memory>(*store_, "core");
  }
  std::optional<store::CausalStore> store_;
};

TEST_F(RecallTest, AnswersFromTheGraphAndQueuesCoactivations) {
  exec(
      "INSERT INTO chunks (id, text, created_at) VALUES "
      "('d1', 'Enable redis cache', 1), ('o1', 'API latency fell', 1), "
      "('o2', 'Memory pressure rose', 1)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
      "discovered_at, task_tag) VALUES ('d1', 'o1', 'caused', 0.9, 1, 1, 'perf'), "
      "('d1', 'o2', 'prevented', 1.0, 2, 1, NULL)");
  auto m = make();

  // The arguments after the direction are the top count, the detail level, the token budget (0
  // sets none) and whether provenance lines are shown.
  auto forward =
      associative_recall(*m, "redis", std::nullopt, Direction::kForward, 10, "l2", 0, true);
  ASSERT_TRUE(forward.has_value());
  // d1 is the cause of both edges: q-value seeded from the first confidence, 0.9.
  EXPECT_EQ(*forward,
            "[hippocampus/forward/l2] Activated 3/3 nodes via spreading activation:\n\n"
            "1. [95%+] \"Enable redis cache\"\n"
            "   \u21b3 [seed]\n"
            "2. [60%+] \"API latency fell\"\n"
            "   \u21b3 [spread hop=1 via caused\u2190\"Enable redis cache\"]\n"
            "3. [20%-] \"Memory pressure rose\"\n"
            "   \u21b3 [spread hop=1 via prevented\u2190\"Enable redis cache\"]\n");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Every pair of activated chunk ids is queued in node order, so three nodes give three pairs.
  EXPECT_EQ(m->cooccurrence_buffer, (Pairs{{"d1", "o1"}, {"d1", "o2"}, {"o1", "o2"}}));

  auto reverse =
      associative_recall(*m, "latency", std::nullopt, Direction::kReverse, 5, "l1", 0, false);
  ASSERT_TRUE(reverse.has_value());
  // Reverse spreading from the effect o1 reaches its cause d1.
  EXPECT_NE(reverse->find("2. [47%+] \"Enable redis cache\""), std::string::npos) << *reverse;

  // No node contains the word, so there is no answer at all rather than an empty listing.
  EXPECT_FALSE(
      associative_recall(*m, "kubernetes", std::nullopt, Direction::kForward, 5, "l1", 0, false));
  EXPECT_FALSE(associative_recall(*m, "  ", std::nullopt, Direction::kForward, 5, "l1", 0, false));
  // The only seed, d1, carries the tag perf, so asking for other leaves no seed.
  EXPECT_FALSE(associative_recall(*m, "redis", std::string("other"), Direction::kForward, 5, "l1",
                                  0, false));
}

TEST_F(RecallTest, EmptyGraphGivesNoAnswerAndFactsJoinLater) {
  auto m = make();
  // Recall on an empty store answers nothing but still builds and caches the graph, which the fact
  // additions below then extend.
  EXPECT_FALSE(
      associative_recall(*m, "alice", std::nullopt, Direction::kForward, 5, "l0", 0, false));
  ASSERT_TRUE(memory::graph_is_built(*m));

  // A recorded fact reaches the cached graph and can be recalled; retiring hides it.
  add_fact_node(*m, 7, "owner", "alice", 0.9, "user");
  add_fact_node(*m, 8, "team", "alice and bob", 0.5, "user");
  EXPECT_EQ(memory::graph_node_count(*m), 3u);  // one hub, two facts
  auto answer =
      associative_recall(*m, "alice", std::nullopt, Direction::kForward, 5, "l0", 0, false);
  ASSERT_TRUE(answer.has_value());
  // The hub's text has no alice in it, and the hub is not among the activated nodes.
  EXPECT_NE(answer->find("Activated 2/2"), std::string::npos) << *answer;
  EXPECT_TRUE(m->cooccurrence_buffer.empty());  // facts are no chunks

  // Rowid 99 has no node and is ignored.
  retire_fact_nodes(*m, {7, 99});
  answer = associative_recall(*m, "alice", std::nullopt, Direction::kForward, 5, "l0", 0, false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("Activated 1/1"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("team: alice and bob"), std::string::npos);

  // Recording the same fact again revives it without a second node.
  add_fact_node(*m, 7, "owner", "alice", 0.9, "user");
  EXPECT_EQ(memory::graph_node_count(*m), 3u);
  answer = associative_recall(*m, "alice", std::nullopt, Direction::kForward, 5, "l0", 0, false);
  EXPECT_NE(answer->find("Activated 2/2"), std::string::npos) << *answer;
}

TEST_F(RecallTest, FactTokenLinksPassActivationToChunks) {
  exec(
      "INSERT INTO chunks (id, text, created_at) VALUES "
      "('d1', 'migrate billing ledger postgres', 1), ('o1', 'ledger totals matched', 1)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
      "discovered_at) VALUES ('d1', 'o1', 'caused', 0.5, 1, 1)");
  auto m = make();
  // Builds the graph first so the fact is added to it.
  memory::ensure_graph_built(*m);
  add_fact_node(*m, 1, "stack", "billing ledger postgres", 1.0, "user");
  // stack: occurs only in the fact's text, which has the form key: value, so the fact is the only
  // seed.
  auto answer =
      associative_recall(*m, "stack:", std::nullopt, Direction::kForward, 5, "l2", 0, true);
  ASSERT_TRUE(answer.has_value());
  // fact (1.0) -> d1 over the fact link: 1.0 * 0.8 * 0.6 * 0.7 = 0.336; d1 -> o1: 0.1176.
  EXPECT_NE(
      answer->find("2. [34%+] \"migrate billing ledger postgres\"\n"
                   "   \u21b3 [spread hop=1 via fact\u2190\"stack: billing ledger postgres\"]"),
      std::string::npos)
      << *answer;
  EXPECT_NE(answer->find("3. [12%+] \"ledger totals matched\""), std::string::npos) << *answer;
}

// A new fact node gets the code and links of its own text; a fact recorded again keeps its
// node's old text, so its links still come from that text, not from the new value.
TEST_F(RecallTest, FactNodeCodeAndLinksComeFromTheNodeText) {
  exec(
      "INSERT INTO chunks (id, text, created_at) VALUES "
      "('d1', 'alpha beta gamma', 1), ('o1', 'delta epsilon zeta', 1)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
      "discovered_at) VALUES ('d1', 'o1', 'caused', 0.5, 1, 1)");
  auto m = make();
  memory::ensure_graph_built(*m);
  // Reads the graph under graph_mu, lists the fact-kind targets among the node's patched outgoing
  // edges, and checks that the node's sparse code was computed from its stored text.
  const auto fact_links = [&m](const std::string& id) {
    std::lock_guard lock(m->graph_mu);
    const Graph& g = *m->graph.graph;
    const uint32_t node = *g.find(id);
    std::vector<std::string> to;
    for (const auto& e : g.added_out.at(node)) {
      if (e.kind == EdgeKind::kFact) to.push_back(g.node_id(e.other));
    }
    EXPECT_EQ(g.sparse_codes[node], sparse_code(g.node_texts[node]));
    return to;
  };
  add_fact_node(*m, 1, "k", "alpha beta gamma", 0.9, "user");
  EXPECT_EQ(fact_links("fact:1"), std::vector<std::string>{"d1"});
  // Same rowid with a new value: the node keeps its old text, so it still links to d1 only.
  add_fact_node(*m, 1, "k", "delta epsilon zeta", 0.9, "user");
  EXPECT_EQ(fact_links("fact:1"), std::vector<std::string>{"d1"});
  add_fact_node(*m, 2, "k", "delta epsilon zeta", 0.9, "user");
  // A new rowid gets its own node with the new text, whose words match o1.
  EXPECT_EQ(fact_links("fact:2"), std::vector<std::string>{"o1"});
}

}  // namespace
}  // namespace tarnwick::hippocampus

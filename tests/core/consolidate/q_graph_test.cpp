// The replay stage's lean graph against the full graph loader on random stores: the same nodes
// under every id, the same q-values after the same updates, the same rows written.
#include "core/consolidate/stages/q_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/hippocampus/load.hpp"
#include "core/hippocampus/qvalue.hpp"
#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::consolidate::stages {
namespace {

// Fixture whose seed_random fills every table the graph loaders read, so the lean replay graph and
// the full loader can be compared on one store.
class QGraphTest : public testing::SeededStore {
 protected:
  // Fails the test, showing the script and its error, if the script does not run; seed_random
  // sends all its statements as one script through here.
  void exec(const std::string& sql) {
    auto conn = store::checkout_connection(store());
    auto st = (*conn)->exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
  }

  // Chunks of a small vocabulary (facts share three words or more with some), ids that read as
  // fact or scope ids, tied creation times, default and other q-values; tagged, untagged and
  // retired edges, edges naming ids no chunk has (written with the key checks off); facts in
  // plain and task scopes; pattern and co-occurrence rows between chunks, facts and unknown ids.
  std::vector<std::string> seed_random(uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Few enough chunks per word that a word links (at most 20).
    // Words in either case, some stop words and some not in ASCII.
    auto word = [&] {
      const uint64_t pick = rng() % 40;
      // Picks 36 to 39 give a stop word or a non-ASCII word. Other picks give w plus pick % 30,
      // upper-case when pick % 5 is 0, which depends only on pick % 30. Picks 1 and 31 both give
      // w1, and 0 and 30 both give W0, so there are 33 distinct words.
      if (pick >= 36) return std::string(pick == 36 ? "the" : pick == 37 ? "naïve" : "日本語");
      std::string w = pick % 5 == 0 ? "W" : "w";
      w += std::to_string(pick % 30);
      return w;
    };
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    // One connection for all rows, the key checks off on it.
    std::string sql = "PRAGMA foreign_keys=OFF;";
    // Shadows the member exec: statements are only collected into sql and run once after seeding.
    auto exec = [&sql](const std::string& statement) { sql += statement + ";\n"; };
    // 40 to 79 chunks; chunks 3 and 5 take ids that read as a fact id and a scope id.
    const size_t chunks = 40 + rng() % 40;
    for (size_t c = 0; c < chunks; ++c) {
      std::string id = "c" + std::to_string(c);
      if (c == 3) id = "fact:2";
      if (c == 5) id = "scope:agent";
      std::string text;
      for (size_t w = 0, words = 2 + rng() % 5; w < words; ++w) {
        if (w) text += rng() % 4 ? " " : ", ";
        text += word();
      }
      texts.push_back(text);
      // One chunk in three gets 0.5, the rest a hundredth from 0 to 0.99. created_at below is
      // drawn from 0 to 19, so creation times tie.
      const double q = rng() % 3 == 0 ? 0.5 : static_cast<double>(rng() % 100) / 100.0;
      exec(fmt::format("INSERT INTO chunks (id, text, created_at, q_value) VALUES ('{}', '{}', "
                       "{}, {})",
                       id, text, rng() % 20, q));
      ids.push_back(id);
    }
    // Twice as many edges as chunks. About one in 15 starts at fact:1 to fact:4 and one in 15 ends
    // at 'nowhere'. One in three has no tag and the rest carry tag0 to tag2; one in five is
    // retired with valid_to 5.
    for (size_t e = 0, edges = chunks * 2; e < edges; ++e) {
      const std::string from = rng() % 15 == 0 ? "fact:" + std::to_string(1 + rng() % 4)
                                                : ids[rng() % ids.size()];
      const std::string to = rng() % 15 == 0 ? "nowhere" : ids[rng() % ids.size()];
      const std::string tag = rng() % 3 == 0 ? "NULL" : fmt::format("'tag{}'", rng() % 3);
      const std::string valid_to = rng() % 5 == 0 ? "5" : "NULL";
      exec(fmt::format("INSERT INTO causal_edges (from_id, to_id, relation, confidence, "
                       "task_tag, event_time, discovered_at, valid_to) VALUES ('{}', '{}', "
                       "'caused', {}, {}, {}, 1, {})",
                       from, to, static_cast<double>(rng() % 100) / 100.0, tag, rng() % 30,
                       valid_to));
    }
    // Only even seeds add it, so stores with and without a text time are both compared.
    if (seed % 2 == 0) {
      // A time that is no integer sorts after every integer.
      exec(fmt::format("INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, "
                       "event_time, discovered_at) VALUES ('{}', '{}', 'caused', 0.3, 'tag2', "
                       "'later', 1)",
                       ids[0], ids[1]));
    }
    // Facts repeat a chunk's words (the chunks with odd ids among them) and add one.
    for (size_t f = 0; f < 8; ++f) {
      // Facts 0 and 1 copy the texts of the chunks named fact:2 and scope:agent and stay in the
      // agent scope; the rest copy a random chunk and take a random scope. Fact 4 is retired with
      // valid_to 7.
      const size_t like = f == 0 ? 3 : f == 1 ? 5 : rng() % chunks;
      std::string value = texts[like];
      value += ' ';
      value += word();
      static const char* const kScopes[] = {"agent", "task:tag1", "project:x:tag2"};
      exec(fmt::format("INSERT INTO agent_facts (key, value, scope, source, confidence, "
                       "created_at, updated_at, valid_to) VALUES ('k{}', '{}', '{}', 't', {}, "
                       "1, 1, {})",
                       f, value, kScopes[f < 2 ? 0 : rng() % 3],
                       static_cast<double>(rng() % 100) / 100.0, f == 4 ? "7" : "NULL"));
    }
    // Seven picks in ten give a chunk id; the rest give fact:1 to fact:6, a task scope id, or an
    // id nothing has.
    auto any_id = [&] {
      const uint64_t pick = rng() % 10;
      if (pick == 0) return "fact:" + std::to_string(1 + rng() % 6);
      if (pick == 1) return std::string("scope:task:tag1");
      if (pick == 2) return std::string("unknown");
      return ids[rng() % ids.size()];
    };
    for (size_t m = 0; m < 25; ++m) {
      exec(fmt::format("INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, "
                       "discovered_at, valid_to) VALUES ('{}', '{}', 'similar_to', 0.7, 1, {})",
                       any_id(), any_id(), rng() % 4 == 0 ? "3" : "NULL"));
      exec(fmt::format("INSERT OR IGNORE INTO cooccurrence_edges (from_id, to_id, weight, "
                       "updated_at) VALUES ('{}', '{}', 0.4, 1)",
                       ids[rng() % ids.size()], ids[rng() % ids.size()]));
    }
    exec("PRAGMA foreign_keys=ON");
    // this-> reaches the member exec, which the local lambda of the same name hides here.
    this->exec(sql);
    // Ids appended after seeding, so the lookups and updates also probe facts, scopes and an
    // unknown id; fact:2 and scope:agent are chunk ids too.
    for (const char* extra : {"fact:1", "fact:2", "fact:5", "scope:agent", "scope:task:tag1",
                              "scope:project:x:tag2", "unknown"}) {
      ids.emplace_back(extra);
    }
    return ids;
  }

  std::string chunk_q_values() {
    std::string out;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached("SELECT id, q_value FROM chunks ORDER BY rowid");
    while (*stmt->step()) {
      out += fmt::format("{} {}\n", stmt->text_view_at(0), stmt->double_at(1));
    }
    return out;
  }
};

// Compares bit patterns, so the q-values must match exactly, including the sign of zero, which ==
// would treat as equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(QGraphTest, SameNodesUpdatesAndWritesAsTheFullGraph) {
  for (uint64_t seed : {1, 2, 3, 4, 5}) {
    const std::vector<std::string> ids = seed_random(seed);
    auto full = hippocampus::load_graph(store());
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    auto lean = QGraph::load(store());
    ASSERT_TRUE(lean.ok()) << lean.error().to_string();
    ASSERT_EQ(lean->node_count(), full->node_count) << seed;
    for (uint32_t u = 0; u < full->node_count; ++u) {
      std::vector<std::pair<uint32_t, bool>> links;
      // The full graph holds u's links in col_idx and edge_active from row_ptr[u] up to row_ptr[u
      // + 1]. Both lists are sorted before comparing, so only their order may differ.
      for (uint32_t p = full->row_ptr[u]; p < full->row_ptr[u + 1]; ++p) {
        links.emplace_back(full->col_idx[p], full->edge_active[p] != 0);
      }
      std::vector<std::pair<uint32_t, bool>> mine = lean->links_of(u);
      std::sort(links.begin(), links.end());
      std::sort(mine.begin(), mine.end());
      EXPECT_EQ(mine, links) << seed << " node " << u;
    }

    // A separate generator picks 300 ids, extras included. Both graphs apply each update in the
    // same order, so later results also rest on the same earlier updates.
    std::mt19937_64 rng(seed * 7);
    for (size_t step = 0; step < 300; ++step) {
      const std::string& id = ids[rng() % ids.size()];
      EXPECT_EQ(lean->update_q_value(id, 0.1f, 0.9f),
                hippocampus::update_q_value(*full, id, 0.1f, 0.9f))
          << id;
    }
    size_t linked = 0;
    size_t fact_links = 0;
    for (uint32_t p = 0; p < full->edge_kind.size(); ++p) {
      fact_links += full->edge_kind[p] == hippocampus::EdgeKind::kFact;
    }
    // Makes sure the seed produced fact links, so that kind of edge is compared at all.
    EXPECT_GT(fact_links, 2u) << seed;
    for (const std::string& id : ids) {
      const auto node = full->find(id);
      const uint32_t* mine = lean->find(id);
      // The lean find gives a null pointer where the full find gives no value; both must agree on
      // which ids are nodes.
      ASSERT_EQ(mine != nullptr, node.has_value()) << id;
      if (!node) continue;
      EXPECT_EQ(*mine, *node) << id;
      EXPECT_TRUE(same_bits(lean->q_value(*mine), full->q_values[*node]))
          << seed << " " << id << ": " << lean->q_value(*mine) << " vs "
          << full->q_values[*node];
      linked += full->row_ptr[*node + 1] - full->row_ptr[*node];
    }
    // Summed degrees must exceed the id count, so the checked nodes are not mostly isolated.
    EXPECT_GT(linked, ids.size());

    // The lean graph writes first and its rows are read. The full graph then writes over the same
    // rows, and the dump must be unchanged.
    ASSERT_TRUE(lean->persist(store()).ok());
    const std::string written = chunk_q_values();
    ASSERT_TRUE(hippocampus::persist_q_values(*full, store()).ok());
    EXPECT_EQ(written, chunk_q_values()) << seed;
    exec("DELETE FROM causal_edges; DELETE FROM agent_facts; DELETE FROM meta_causal_edges; "
         "DELETE FROM cooccurrence_edges; DELETE FROM chunks");
  }
}

TEST_F(QGraphTest, FailsWhereTheGraphLoaderFails) {
  edge({"decide", "done"});
  // Check constraints are ignored so that a blob can be stored as the relation; both loaders must
  // then report an error rather than load.
  exec("PRAGMA ignore_check_constraints=ON; UPDATE causal_edges SET relation = x'41'; "
       "PRAGMA ignore_check_constraints=OFF");
  EXPECT_FALSE(hippocampus::load_graph(store()).ok());
  EXPECT_FALSE(QGraph::load(store()).ok());
}

}  // namespace
}  // namespace tarnwick::consolidate::stages

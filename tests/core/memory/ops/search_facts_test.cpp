/*
 * Tests search_facts in listing, BM25 and semantic modes, and the mixed answer when only some
 * facts have vectors. The fake embedding server is scripted one reply per request, so each
 * recorded fact and each query gets a chosen vector. The semantic hits are ranked by cosine
 * similarity, and facts without a vector are then added from BM25.
 */
#include "core/memory/ops/search_facts.hpp"

#include <gtest/gtest.h>

#include "core/memory/ops/record_fact.hpp"
#include "core/util/clock.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

class SearchFactsTest : public testing::OpsTest {};

TEST_F(SearchFactsTest, ScopeCheckAndListing) {
  // Scope names are matched exactly, so 'Agent' is rejected.
  EXPECT_EQ(search_facts(memory(), std::nullopt, "Agent"),
            "❌ Invalid scope 'Agent' — use one of: user, session, agent");
  EXPECT_EQ(search_facts(memory()), "[list] 📭 No facts recorded yet.");

  for (int i = 1; i <= 6; ++i) {
    // Fake times 1001 to 1006, and 2000 for "port", fix the recency order that the listing
    // follows.
    clock::ScopedFakeClock at(1000 + i);
    record_fact(memory(), "k" + std::to_string(i), "v" + std::to_string(i), "user", 0.8);
  }
  {
    clock::ScopedFakeClock at(2000);
    record_fact(memory(), "port", "5432", "session", 0.625);
  }
  use_embeddings();  // a blank query lists even with embeddings
  // A blank query lists by recency and makes no embedding request; limit 2 keeps "port" (time
  // 2000) and then k6. The confidence 0.625 prints as 62%.
  EXPECT_EQ(search_facts(memory(), "   ", std::nullopt, 2),
            "[list] 2 most recent fact(s):\n\n"
            "1. [session] port = \"5432\" (confidence: 62%)\n"
            "2. [user] k6 = \"v6\" (confidence: 80%)\n");
  const std::string all = search_facts(memory(), std::nullopt, "user");
  // With no limit given, five of the six user facts are listed, newest first.
  EXPECT_EQ(all.rfind("[list] 5 most recent fact(s):\n\n1. [user] k6", 0), 0u) << all;
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(SearchFactsTest, Bm25WithoutEmbeddingsOrVectors) {
  record_fact(memory(), "database_port", "5432", "user", 0.8);
  record_fact(memory(), "editor", "vim", "user", 1.0);
  EXPECT_EQ(search_facts(memory(), "database port"),
            "[bm25] Found 1 fact(s):\n\n1. [user] database_port = \"5432\" (confidence: 80%)\n");
  EXPECT_EQ(search_facts(memory(), "kubernetes"), "[bm25] 📭 No facts found matching your query.");
  // Limit 0 returns the empty answer even though "vim" matches a fact.
  EXPECT_EQ(search_facts(memory(), "vim", std::nullopt, 0),
            "[bm25] 📭 No facts found matching your query.");

  // Embeddings answer, but no fact has a vector: BM25 still answers.
  use_embeddings();
  EXPECT_EQ(search_facts(memory(), "editor").rfind("[bm25] Found 1 fact(s):", 0), 0u);
}

TEST_F(SearchFactsTest, SemanticWhenVectorsExist) {
  use_embeddings();
  // Each script call supplies the vector for the next embedding request: editor gets (1,0), shell
  // gets (0,1) and the query gets (3,4).
  server_->script({{"path", "/embeddings"}, {"embedding", {1, 0}}});
  record_fact(memory(), "editor", "vim", "user", 0.9);
  server_->script({{"path", "/embeddings"}, {"embedding", {0, 1}}});
  record_fact(memory(), "shell", "zsh", "agent", 0.5);
  server_->script({{"path", "/embeddings"}, {"embedding", {3, 4}}});
  // The query (3,4) normalises to (0.6,0.8), so its cosine is 0.8 with shell and 0.6 with editor;
  // the ranking follows similarity, not confidence.
  EXPECT_EQ(search_facts(memory(), "which tools"),
            "[semantic] Found 2 fact(s):\n\n"
            "1. [agent] shell = \"zsh\"\n   similarity: 80%, confidence: 50%\n\n"
            "2. [user] editor = \"vim\"\n   similarity: 60%, confidence: 90%\n\n");
  // A failing embedding request falls back to BM25 silently.
  server_->script({{"path", "/embeddings"}, {"status", 500}});
  EXPECT_EQ(search_facts(memory(), "zsh shell").rfind("[bm25] Found 1 fact(s):", 0), 0u);
}

// A fact recorded while the endpoint failed has no vector: it still turns up, after the semantic
// hits, when its words match; facts with a vector are never listed twice.
TEST_F(SearchFactsTest, FactsWithoutAVectorFollowTheSemanticHits) {
  use_embeddings();
  server_->script({{"path", "/embeddings"}, {"embedding", {1, 0}}});
  record_fact(memory(), "editor", "vim shell plugin", "user", 0.9);
  // Two failures leave both shell and database_port without a vector.
  server_->script(
      {{{"path", "/embeddings"}, {"status", 500}}, {{"path", "/embeddings"}, {"status", 500}}});
  record_fact(memory(), "shell", "zsh", "agent", 0.5);
  record_fact(memory(), "database_port", "5432", "user", 0.8);
  struct Case {
    const char* query;
    const char* answer;
  } cases[] = {
      {"zsh shell",
       "[semantic] Found 1 fact(s):\n\n"
       "1. [user] editor = \"vim shell plugin\"\n   similarity: 60%, confidence: 90%\n\n"
       "[bm25] 1 more fact(s) without a vector:\n\n"
       "2. [agent] shell = \"zsh\" (confidence: 50%)\n"},
      {"vim plugin",
       "[semantic] Found 1 fact(s):\n\n"
       "1. [user] editor = \"vim shell plugin\"\n   similarity: 60%, confidence: 90%\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server_->script({{"path", "/embeddings"}, {"embedding", {3, 4}}});
    EXPECT_EQ(search_facts(memory(), c.query), c.answer);
  }
}

}  // namespace
}  // namespace tarnwick::memory

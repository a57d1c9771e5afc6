/*
 * Exercises record_fact against a fresh store and checks agent_facts and its side tables through
 * SQL. It covers scope validation, defaults, confidence clamping, the shortened answer text,
 * retirement and revival on replace, graph nodes and the optional embedding. An identical key,
 * value and scope returns the existing row's id instead of adding a row.
 */
#include "core/memory/ops/record_fact.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

class RecordFactTest : public testing::OpsTest {
 protected:
  // Counts live facts (valid_to NULL) matching an SQL condition passed as text.
  int64_t live(const std::string& where) {
    return scalar("SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL AND " + where);
  }
};

TEST_F(RecordFactTest, InvalidScopeWritesNothing) {
  // Scope matching is exact: a capitalised name, an empty string, a suffixed name and a leading
  // space are all refused with the same message.
  for (const char* scope : {"User", "", "user:x", " user"}) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(record_fact(memory(), "k", "v", scope),
              std::string("❌ Invalid scope '") + scope + "' — use one of: user, session, agent");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts"), 0);
  // Unlike a refused decision, a refused scope leaves changes_since_build at 0.
  EXPECT_EQ(memory().changes_since_build.load(), 0u);
}

TEST_F(RecordFactTest, DefaultsClampingIdempotenceAndShortening) {
  // Defaults are scope user, confidence 0.80 and source 'agent'.
  EXPECT_EQ(record_fact(memory(), "editor", "vim"),
            "✅ Recorded fact: [user] editor = \"vim\" (confidence: 0.80, id: 1)");
  EXPECT_EQ(text("SELECT source FROM agent_facts WHERE id = 1"), "agent");

  // The same key, value and scope reuses id 1 and takes the new confidence, clamped from 1.7 to
  // 1.0.
  EXPECT_EQ(record_fact(memory(), "editor", "vim", "user", 1.7),
            "✅ Recorded fact: [user] editor = \"vim\" (confidence: 1.00, id: 1)");
  EXPECT_EQ(text("SELECT confidence FROM agent_facts WHERE id = 1"), "1.0");
  // Another scope makes a new row; -0.5 clamps to 0.00.
  const std::string session = record_fact(memory(), "editor", "vim", "session", -0.5);
  const int64_t session_id = scalar("SELECT id FROM agent_facts WHERE scope = 'session'");
  EXPECT_EQ(session, "✅ Recorded fact: [session] editor = \"vim\" (confidence: 0.00, id: " +
                         std::to_string(session_id) + ")");

  const std::string value = std::string(60, 'v') + "w";
  // The 61-character value is shown as 59 characters plus an ellipsis while the row keeps all of
  // it, and 0.125 is shown as 0.12.
  const std::string long_answer = record_fact(memory(), "long_key", value, "agent", 0.125);
  const int64_t long_id = scalar("SELECT id FROM agent_facts WHERE key = 'long_key'");
  EXPECT_EQ(long_answer, "✅ Recorded fact: [agent] long_key = \"" + std::string(59, 'v') +
                             "…\" (confidence: 0.12, id: " + std::to_string(long_id) + ")");
  EXPECT_EQ(text("SELECT value FROM agent_facts WHERE key = 'long_key'"), value);
  // The index document is "key value": both words are posted under the fact.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index WHERE chunk_id = 'fact:" +
                   std::to_string(long_id) + "'"),
            3);
  // Four successful calls, including the one that reused id 1, give four changes.
  EXPECT_EQ(memory().changes_since_build.load(), 4u);

  // A NaN confidence is refused rather than clamped.
  EXPECT_EQ(record_fact(memory(), "x", "y", "user", std::nan("")).rfind("❌", 0), 0u);
}

TEST_F(RecordFactTest, ReplaceSameKeyRetiresRevivesAndLeavesOtherScopes) {
  // Without replace, a second value under the same key is added beside the first, so ids 1 and 2
  // are both live before the replacing call.
  record_fact(memory(), "db", "postgres");           // 1
  record_fact(memory(), "db", "mysql");              // 2
  record_fact(memory(), "db", "sqlite", "session");  // 3: other scope
  EXPECT_EQ(
      record_fact(memory(), "db", "duckdb", std::nullopt, std::nullopt, true),
      "✅ Recorded fact: [user] db = \"duckdb\" (confidence: 0.80, id: 4)\n🗑️ Retired 2 "
      "outdated fact(s) under the same key.");
  EXPECT_EQ(live("key = 'db' AND scope = 'user'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts WHERE superseded_by = 4"), 2);
  // The session-scope fact is untouched by a replace in user scope.
  EXPECT_EQ(live("scope = 'session'"), 1);

  // Nothing left to retire: no second line.
  EXPECT_EQ(record_fact(memory(), "db", "duckdb", "user", 0.9, true),
            "✅ Recorded fact: [user] db = \"duckdb\" (confidence: 0.90, id: 4)");

  // Bringing back a retired value revives its row and retires its replacement.
  EXPECT_EQ(
      record_fact(memory(), "db", "postgres", "user", std::nullopt, true),
      "✅ Recorded fact: [user] db = \"postgres\" (confidence: 0.80, id: 1)\n🗑️ Retired 1 "
      "outdated fact(s) under the same key.");
  EXPECT_EQ(live("key = 'db' AND scope = 'user'"), 1);
  EXPECT_EQ(text("SELECT superseded_by FROM agent_facts WHERE id = 1"), std::nullopt);
  EXPECT_EQ(scalar("SELECT superseded_by FROM agent_facts WHERE id = 4"), 1);
  // The earlier retirement of mysql stays as it was.
  EXPECT_EQ(scalar("SELECT superseded_by FROM agent_facts WHERE id = 2"), 4);
}

TEST_F(RecordFactTest, GraphNodesFollowTheFacts) {
  // Fact nodes are named 'fact:' plus the row id, and a replacing call adds the new row's node.
  ensure_graph_built(memory());
  record_fact(memory(), "db", "postgres");
  EXPECT_TRUE(graph_has_node(memory(), "fact:1"));
  record_fact(memory(), "db", "duckdb", "user", std::nullopt, true);
  EXPECT_TRUE(graph_has_node(memory(), "fact:2"));
}

TEST_F(RecordFactTest, VectorWithEmbeddingsNoneWithout) {
  record_fact(memory(), "k", "v");
  // With no embedding settings, no vector is written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings"), 0);

  use_embeddings();
  EXPECT_EQ(record_fact(memory(), "tech_stack", "rust and go"),
            "✅ Recorded fact: [user] tech_stack = \"rust and go\" (confidence: 0.80, id: 2)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings WHERE fact_id = 2 AND "
                   "model = 'shared'"),
            1);
  EXPECT_EQ(text("SELECT embedding_model FROM agent_facts WHERE id = 2"), "shared");
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The embedded text joins key and value with a space, with the key's underscore shown as a
  // space.
  EXPECT_EQ(nlohmann::json::parse(reqs[0]["body"].get<std::string>())["input"],
            "tech stack rust and go");

  // An embedding service that errors changes nothing in the answer.
  server_->script({{"path", "/embeddings"}, {"status", 500}});
  EXPECT_EQ(record_fact(memory(), "k2", "v2").rfind("✅ Recorded fact:", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::memory

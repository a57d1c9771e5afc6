/*
 * Checks the store schema through the StoreTest fixture's SQL helpers. It covers a fresh file's
 * version, table set, causal_edges column order and journal mode, and which rows the table
 * constraints accept or refuse. It also checks that rerunning the schema script does no harm and
 * that edge ids keep climbing after deletes.
 */
#include "core/migrate/schema.hpp"

#include <gtest/gtest.h>

#include "core/migrate/migrate.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::migrate {
namespace {

using store::testing::StoreTest;

TEST_F(StoreTest, FreshFileGetsTheWholeSchema) {
  // The schema number is kept in SQLite's user_version field, so a fresh file must already read
  // 19.
  EXPECT_EQ(scalar("PRAGMA user_version"), 19);
  // Names are sorted before they are joined, so the comparison does not depend on creation order.
  // Tables named sqlite_% are SQLite's own and are left out.
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                 "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "agent_facts,agent_facts_embeddings,bm25_index,causal_edges,chunk_embeddings,chunks,"
            "cooccurrence_edges,decision_forks,edge_embeddings,meta_causal_edges,"
            "pending_predictions,recall_audit,session_logs");
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM pragma_table_info('causal_edges')"),
            "id,from_id,to_id,relation,confidence,discovered_by,event_time,discovered_at,valid_to,"
            "task_tag,access_count,last_accessed_at,outcome_polarity,superseded_by,"
            "context_fingerprint,context_text,bias_flag,influenced_by");
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, SchemaChecksAcceptAndRefuse) {
  // The chunks 'd' and 'o' exist before the cases run, so the causal_edges inserts point at stored
  // chunks.
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d', 'd', 1), ('o', 'o', 1)");
  struct Case {
    const char* sql;
    bool accepted;
  };
  // Cases run in order on one connection, so the fifth agent_facts case is refused because the
  // first already stored the same key, value and scope. The scopes ':acme', '' and 'global', the
  // relation 'causes' and the polarity 'good' are each refused; a NULL polarity passes.
  const Case cases[] = {
      {"INSERT INTO agent_facts (key, value, scope, created_at, updated_at) "
       "VALUES ('k', 'v1', 'tenant:acme', 1, 1)", true},
      {"INSERT INTO agent_facts (key, value, scope, created_at, updated_at) "
       "VALUES ('k', 'v2', ':acme', 1, 1)", false},
      {"INSERT INTO agent_facts (key, value, scope, created_at, updated_at) "
       "VALUES ('k', 'v3', '', 1, 1)", false},
      {"INSERT INTO agent_facts (key, value, scope, created_at, updated_at) "
       "VALUES ('k', 'v4', 'global', 1, 1)", false},
      {"INSERT INTO agent_facts (key, value, scope, created_at, updated_at) "
       "VALUES ('k', 'v1', 'tenant:acme', 2, 2)", false},
      {"INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
       "VALUES ('d', 'o', 'co_occurrence', 1, 1)", true},
      {"INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
       "VALUES ('d', 'o', 'causes', 1, 1)", false},
      {"INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
       "outcome_polarity) VALUES ('d', 'o', 'caused', 1, 1, 'good')", false},
      {"INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
       "outcome_polarity) VALUES ('d', 'o', 'caused', 1, 1, NULL)", true},
  };
  // A checked-out connection's exec reports failure through ok(), so each refused insert can be
  // compared with the expected flag.
  auto conn = store::checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ((*conn)->exec(c.sql).ok(), c.accepted);
  }
}

// Running the script twice over a built file must succeed. After one insert, a delete of every
// edge and a second insert, the new id must be 2; plain rowid allocation in an empty table would
// hand out 1 again.
TEST_F(StoreTest, SchemaScriptIsIdempotentAndIdsAreNeverReused) {
  exec(schema_script());
  exec(schema_script());
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d', 'd', 1)");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
       "VALUES ('d', 'd', 'caused', 1, 1)");
  exec("DELETE FROM causal_edges");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
       "VALUES ('d', 'd', 'caused', 1, 1)");
  EXPECT_EQ(scalar("SELECT id FROM causal_edges"), 2);
}

}  // namespace
}  // namespace tarnwick::migrate

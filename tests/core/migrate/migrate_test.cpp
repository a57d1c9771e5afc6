/*
 * Checks that opening a database with store::open_file upgrades every known legacy layout to the
 * current schema (user_version 19) and keeps its data. Each fixture is written from SQL text
 * through a raw connection that runs no migration. The result is then compared with the table
 * columns and index names of a freshly created database, captured in SetUp. Further cases cover:
 * explicit older versions keeping extra columns and the AUTOINCREMENT high-water mark; a current
 * database only regaining dropped objects; UNIQUE or CHECK failures rolling the whole upgrade
 * back; dangling foreign keys being reported but kept; and an empty file counting as current.
 */
#include "core/migrate/migrate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/store/pool.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::migrate {
namespace {

using store::Connection;
using store::Db;
using store::testing::TempDir;

// Fixed clock time. A v1 meta_causal_edges row, which has no discovered_at, is expected to receive
// this value.
constexpr int64_t kNow = 1'750'000'000;

// Opens the file with Db::open directly, so no migration runs. This lets a test build or inspect a
// database exactly as written.
std::unique_ptr<Connection> raw_connection(const std::string& path) {
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  return std::make_unique<Connection>(std::move(*db));
}

void run_sql(Connection& conn, const std::string& sql) {
  auto st = conn.exec(sql);
  // On failure the store's error text and the full SQL are printed.
  ASSERT_TRUE(st.ok()) << st.error().to_string() << "\n" << sql;
}

// Returns column 0 of the first row as text, or the literal "NULL" for an SQL NULL. The query must
// yield at least one row.
std::string query_text(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare_uncached(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return stmt->is_null(0) ? "NULL" : std::string(stmt->text_view_at(0));
}

// Table name → its set of column names, for every table of the database.
std::map<std::string, std::set<std::string>> shape(Connection& conn) {
  // Tables named sqlite_%, such as sqlite_sequence that AUTOINCREMENT creates, are skipped. The
  // comparison therefore covers only the schema's own tables.
  std::map<std::string, std::set<std::string>> out;
  auto tables = conn.prepare_uncached(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (*tables->step()) {
    std::string name(tables->text_view_at(0));
    out[name] = *table_columns(conn, name);
  }
  return out;
}

std::set<std::string> index_names(Connection& conn) {
  // Automatic indexes from PRIMARY KEY and UNIQUE are named sqlite_autoindex_…, so they are
  // excluded by the same filter.
  std::set<std::string> out;
  auto rows = conn.prepare_uncached(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'");
  while (*rows->step()) out.insert(std::string(rows->text_view_at(0)));
  return out;
}

// Legacy layouts of earlier releases, oldest first. Each builds on the previous text.
const char* kChunksV1 =
    "CREATE TABLE chunks (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "INSERT INTO chunks VALUES ('d1', 'Use Redis cache', 100), ('o1', 'latency dropped', 100);";
// The v1 meta table has no discovered_at column, so the upgrade must add it and fill in the row
// below.
const char* kMetaV1 =
    "CREATE TABLE meta_causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
    " to_id TEXT NOT NULL, relation TEXT NOT NULL, pattern TEXT,"
    " confidence REAL NOT NULL DEFAULT 0.5);"
    "INSERT INTO meta_causal_edges (from_id, to_id, relation) VALUES ('d1', 'd1', 'repeated');";

// v2 meta gains discovered_at with a default of 0, plus valid_from and valid_to. It carries no
// rows.
const char* kMetaV2 =
    "CREATE TABLE meta_causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
    " to_id TEXT NOT NULL, relation TEXT NOT NULL, pattern TEXT,"
    " confidence REAL NOT NULL DEFAULT 0.5, discovered_at INTEGER NOT NULL DEFAULT 0,"
    " valid_from INTEGER, valid_to INTEGER);";

// Builds causal_edges from the columns shared by every legacy layout, then appends extra_columns
// verbatim. The extra text must start with a comma, e.g. ", created_at INTEGER".
std::string edges_table(const std::string& extra_columns) {
  return "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " from_id TEXT NOT NULL REFERENCES chunks(id), to_id TEXT NOT NULL REFERENCES chunks(id),"
         " relation TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 0.5,"
         " discovered_by TEXT NOT NULL DEFAULT 'llm_inferred', task_tag TEXT" +
         extra_columns + ");";
}

struct Legacy {
  const char* name;
  std::string sql;
  int64_t detected;  // what detect_version says before the upgrade (user_version 0)
};

// Column lists build on each other (v2 ⊂ v3 ⊂ v4 ⊂ v8), so each layout's edge table is a superset
// of the previous one's.
std::vector<Legacy> legacy_layouts() {
  std::string v2_cols = ", event_time INTEGER, discovered_at INTEGER, valid_to INTEGER";
  std::string v3_cols = v2_cols + ", access_count INTEGER, last_accessed_at INTEGER";
  std::string v4_cols = v3_cols + ", outcome_polarity TEXT";
  std::string v8_cols = v4_cols + ", superseded_by INTEGER";
  // v5 meta adds stratification columns, and its confidence column allows NULL.
  std::string meta_v5 =
      "CREATE TABLE meta_causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
      " to_id TEXT NOT NULL, relation TEXT NOT NULL, pattern TEXT, confidence REAL,"
      " discovered_at INTEGER NOT NULL DEFAULT 0, valid_from INTEGER, valid_to INTEGER,"
      " strata_count INTEGER, strata TEXT, confounded INTEGER, simpson INTEGER);";
  // v6 facts allow only the three fixed scopes and have no embedding_model column.
  std::string facts_v6 =
      "CREATE TABLE agent_facts (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL,"
      " value TEXT NOT NULL, scope TEXT NOT NULL CHECK (scope IN ('user','session','agent')),"
      " source TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL, valid_to INTEGER, UNIQUE (key, value, scope));"
      "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at)"
      " VALUES ('editor', 'prefers NeoVim', 'user', 'agent', 0.9, 50, 60);";
  // v7 facts also accept a prefixed scope whose colon is not the first character (instr > 1), e.g.
  // 'tenant:acme'.
  std::string facts_v7 =
      "CREATE TABLE agent_facts (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL,"
      " value TEXT NOT NULL, scope TEXT NOT NULL DEFAULT 'user'"
      " CHECK (scope IN ('user','session','agent') OR instr(scope, ':') > 1),"
      " source TEXT NOT NULL DEFAULT 'agent', confidence REAL NOT NULL DEFAULT 0.8,"
      " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, valid_to INTEGER,"
      " embedding_model TEXT, UNIQUE (key, value, scope));"
      "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at)"
      " VALUES ('editor', 'prefers NeoVim', 'user', 'agent', 0.9, 50, 60);";
  std::string logs_v7 =
      "CREATE TABLE session_logs (id TEXT PRIMARY KEY, session_id INTEGER NOT NULL,"
      " turn_index INTEGER NOT NULL, speaker TEXT NOT NULL, text TEXT NOT NULL,"
      " event_time INTEGER NOT NULL, task_tag TEXT);"
      "INSERT INTO session_logs VALUES ('t1', 1, 0, 'user', 'hello', 5, NULL);";
  // v8 logs add embedding and distilled_at.
  std::string logs_v8 =
      "CREATE TABLE session_logs (id TEXT PRIMARY KEY, session_id INTEGER NOT NULL,"
      " turn_index INTEGER NOT NULL, speaker TEXT NOT NULL, text TEXT NOT NULL,"
      " event_time INTEGER NOT NULL, task_tag TEXT, embedding BLOB, distilled_at INTEGER);";
  // event_time 200 and discovered_at 300 must survive as "200,300" in every layout that uses this
  // row.
  std::string edge_v2 =
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
      " VALUES ('d1', 'o1', 'caused', 200, 300);";
  // All-NULL times and counts; the upgrade is expected to turn each of them into 0.
  std::string edge_nulls =
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at,"
      " access_count) VALUES ('d1', 'o1', 'caused', NULL, NULL, NULL);";
  return {
      {"v1 created_at", std::string(kChunksV1) + kMetaV1 + edges_table(", created_at INTEGER") +
                            "INSERT INTO causal_edges (from_id, to_id, relation, created_at)"
                            " VALUES ('d1', 'o1', 'caused', 1000);",
       1},
      // Indexes that need created_at (keyed on it, partial on it) go before the column does.
      {"v1 created_at with indexes on it",
       std::string(kChunksV1) + kMetaV1 + edges_table(", created_at INTEGER") +
           "INSERT INTO causal_edges (from_id, to_id, relation, created_at)"
           " VALUES ('d1', 'o1', 'caused', 1000);"
           "CREATE INDEX idx_causal_created ON causal_edges(created_at);"
           "CREATE INDEX idx_causal_tag_time ON causal_edges(task_tag, \"Created_At\" DESC);"
           "CREATE INDEX idx_causal_recent ON causal_edges(task_tag) WHERE created_at > 0;"
           "CREATE INDEX idx_causal_relation ON causal_edges(relation);",
       1},
      {"v2 bitemporal", std::string(kChunksV1) + kMetaV2 + edges_table(v2_cols) + edge_v2, 2},
      {"v3 access counts with NULLs", std::string(kChunksV1) + edges_table(v3_cols) + edge_nulls,
       3},
      {"v4 polarity, no meta table", std::string(kChunksV1) + edges_table(v4_cols) + edge_v2, 4},
      {"v5 stratified meta", std::string(kChunksV1) + meta_v5 + edges_table(v4_cols) + edge_v2 +
                                 facts_v6 + logs_v7,
       5},
      {"v8 superseded_by, facts and logs", std::string(kChunksV1) + edges_table(v8_cols) +
                                               edge_v2 + facts_v7 + logs_v8,
       8},
      {"v9 q_value",
       "CREATE TABLE chunks (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at INTEGER NOT NULL,"
       " q_value REAL NOT NULL DEFAULT 0.5, sparse_code TEXT);"
       "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'Use Redis cache', 100),"
       " ('o1', 'latency dropped', 100);" +
           edges_table(v8_cols) + edge_v2,
       9},
  };
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file created from scratch by open_file defines the target shape every upgraded file must
    // match.
    auto fresh = store::open_file(dir_.file("fresh.db"));
    ASSERT_TRUE(fresh.ok());
    auto conn = store::checkout_connection(*fresh);
    fresh_shape_ = shape(**conn);
    fresh_indexes_ = index_names(**conn);
  }

  // Writes the legacy SQL into a new file under the temp dir. The connection is released when the
  // function returns, so the file can be reopened.
  std::string build(const std::string& name, const std::string& sql) {
    std::string path = dir_.file(name + ".db");
    auto conn = raw_connection(path);
    run_sql(*conn, sql);
    return path;
  }

  TempDir dir_;
  std::map<std::string, std::set<std::string>> fresh_shape_;
  std::set<std::string> fresh_indexes_;
};

TEST_F(MigrateTest, EveryDetectedLegacyLayoutReachesTheCurrentSchemaWithItsData) {
  // The fake clock pins "now" so the backfilled discovered_at is predictable.
  clock::ScopedFakeClock fake(kNow);
  int n = 0;
  for (const auto& legacy : legacy_layouts()) {
    SCOPED_TRACE(legacy.name);
    std::string path = build("legacy" + std::to_string(n++), legacy.sql);
    {
      auto conn = raw_connection(path);
      // Detection runs in its own scope, so this connection is gone before open_file upgrades the
      // file.
      EXPECT_EQ(*detect_version(*conn), legacy.detected);
    }
    auto opened = store::open_file(path);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    // Drops the store's pooled connections before the file is reopened raw for inspection.
    opened.value().pool.reset();

    auto conn = raw_connection(path);
    EXPECT_EQ(query_text(*conn, "PRAGMA user_version"), "19");
    EXPECT_EQ(shape(*conn), fresh_shape_);
    EXPECT_EQ(index_names(*conn), fresh_indexes_);
    // The edge and both chunk texts survive; NULL times and counts became 0.
    EXPECT_EQ(query_text(*conn,
                         "SELECT cf.text || '|' || ct.text || '|' || ce.relation || '|' || "
                         "ce.access_count FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
                         "JOIN chunks ct ON ct.id = ce.to_id"),
              "Use Redis cache|latency dropped|caused|0");
    // q_value exists only in the v9 layout. Every other layout must gain it with the value 0.5.
    EXPECT_EQ(query_text(*conn, "SELECT q_value FROM chunks WHERE id = 'd1'"), "0.5");
    std::string times = query_text(*conn, "SELECT event_time || ',' || discovered_at FROM causal_edges");
    // v1 copies created_at 1000 into both times, v3's NULLs become 0, and the other layouts keep
    // 200 and 300.
    if (legacy.detected == 1) EXPECT_EQ(times, "1000,1000");
    else if (legacy.detected == 3) EXPECT_EQ(times, "0,0");
    else EXPECT_EQ(times, "200,300");
    // Chunk postings were backfilled only for layouts older than the token index.
    EXPECT_EQ(query_text(*conn, "SELECT COUNT(*) FROM bm25_index WHERE chunk_id = 'd1'"),
              legacy.detected < 10 ? "3" : "0");
    if (legacy.sql.find("agent_facts") != std::string::npos) {
      EXPECT_EQ(query_text(*conn, "SELECT key || '|' || value || '|' || created_at || '|' || "
                                  "COALESCE(superseded_by, 'none') FROM agent_facts"),
                "editor|prefers NeoVim|50|none");
      // The fact's key and value are tokenised and lower-cased, and the sorted tokens are read
      // back.
      EXPECT_EQ(query_text(*conn, "SELECT group_concat(token, ',') FROM (SELECT token FROM "
                                  "bm25_index WHERE chunk_id = 'fact:1' ORDER BY token)"),
                "editor,neovim,prefers");
      // The rebuilt table takes custom scopes.
      run_sql(*conn, "INSERT INTO agent_facts (key, value, scope, created_at, updated_at) "
                     "VALUES ('k', 'v', 'tenant:acme', 1, 1)");
    }
    // Only v1 layouts lack discovered_at on the meta table, so only they take the clock value.
    if (legacy.sql.find("meta_causal_edges") != std::string::npos && legacy.detected < 2) {
      EXPECT_EQ(query_text(*conn, "SELECT discovered_at FROM meta_causal_edges"),
                std::to_string(kNow));
    }
  }
}

TEST_F(MigrateTest, ExplicitOlderVersionsKeepTheirExtraColumnsAndIdHighWaterMark) {
  // Version 14 is declared explicitly, and its edge table carries later columns including two
  // refutation columns.
  std::string sql =
      std::string(kChunksV1) +
      edges_table(", event_time INTEGER, discovered_at INTEGER, valid_to INTEGER,"
                  " access_count INTEGER, last_accessed_at INTEGER, outcome_polarity TEXT,"
                  " superseded_by INTEGER, context_fingerprint TEXT, context_text TEXT,"
                  " refutation_grade TEXT, refutation_detail TEXT") +
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at,"
      " refutation_grade, refutation_detail) VALUES ('d1', 'o1', 'caused', 1, 2, 'B', 'ok'),"
      " ('d1', 'o1', 'caused', 3, 4, NULL, NULL);"
      "DELETE FROM causal_edges WHERE id = 2;"
      "CREATE TABLE decision_forks (id INTEGER PRIMARY KEY AUTOINCREMENT, edge_id_a INTEGER NOT NULL,"
      " edge_id_b INTEGER NOT NULL, fingerprint TEXT, discovered_at INTEGER NOT NULL,"
      " UNIQUE (edge_id_a, edge_id_b));"
      "INSERT INTO decision_forks (edge_id_a, edge_id_b, fingerprint, discovered_at)"
      " VALUES (1, 1, 'fp', 9);"
      "CREATE INDEX idx_forks_fingerprint ON decision_forks(fingerprint);"
      "PRAGMA user_version = 14;";
  std::string path = build("v14", sql);
  auto opened = store::open_file(path);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();

  auto conn = store::checkout_connection(*opened);
  EXPECT_EQ(query_text(**conn, "SELECT refutation_grade || refutation_detail FROM causal_edges"),
            "Bok");
  auto edge_cols = *table_columns(**conn, "causal_edges");
  EXPECT_TRUE(edge_cols.count("bias_flag") && edge_cols.count("influenced_by"));
  // Current columns such as bias_flag and influenced_by are added, and the table ends with exactly
  // two columns more than a fresh one.
  EXPECT_EQ(edge_cols.size(), fresh_shape_["causal_edges"].size() + 2);
  EXPECT_EQ(*table_columns(**conn, "decision_forks"), fresh_shape_["decision_forks"]);
  // decision_forks is rebuilt to the fresh shape. Its legacy fingerprint index is not recreated,
  // but the row 1,9 is kept.
  EXPECT_EQ(index_names(**conn).count("idx_forks_fingerprint"), 0u);
  EXPECT_EQ(query_text(**conn, "SELECT edge_id_a || ',' || discovered_at FROM decision_forks"),
            "1,9");
  // Edge 2 was deleted before the rebuild: its id is not handed out again.
  run_sql(**conn, "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
                  " VALUES ('d1', 'o1', 'caused', 1, 1)");
  // Ids 1 and 2 were used and 2 was deleted. The rebuild keeps the high-water mark 2, so the new
  // row gets 3, not 2.
  EXPECT_EQ(query_text(**conn, "SELECT MAX(id) FROM causal_edges"), "3");
}

TEST_F(MigrateTest, CurrentVersionOnlyRecreatesMissingObjectsAndRerunAddsNothing) {
  std::string path = dir_.file("current.db");
  {
    auto opened = store::open_file(path);
    ASSERT_TRUE(opened.ok());
    auto conn = store::checkout_connection(*opened);
    // Drops one index and one table, and adds a single posting by hand to detect any re-backfill
    // on the next open.
    run_sql(**conn, "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'alpha beta', 1);"
                    "INSERT INTO bm25_index VALUES ('alpha', 'd1');"
                    "DROP INDEX idx_facts_key; DROP TABLE recall_audit;");
  }
  auto opened = store::open_file(path);
  ASSERT_TRUE(opened.ok());
  auto conn = store::checkout_connection(*opened);
  EXPECT_EQ(shape(**conn), fresh_shape_);
  EXPECT_EQ(index_names(**conn), fresh_indexes_);
  // A current database is not backfilled again.
  EXPECT_EQ(query_text(**conn, "SELECT COUNT(*) FROM bm25_index"), "1");
}

// Two identical ('k','v','user') fact rows collide when copied into the rebuilt agent_facts_v7
// table.
TEST_F(MigrateTest, FailedUpgradeLeavesTheDatabaseAsItWas) {
  // Legacy facts that collide under the rebuilt table's unique key make the step fail.
  std::string sql = std::string(kChunksV1) +
                    edges_table(", event_time INTEGER, discovered_at INTEGER, valid_to INTEGER,"
                                " access_count INTEGER, last_accessed_at INTEGER,"
                                " outcome_polarity TEXT") +
                    "CREATE TABLE agent_facts (id INTEGER PRIMARY KEY, key TEXT NOT NULL,"
                    " value TEXT NOT NULL, scope TEXT NOT NULL, source TEXT, confidence REAL,"
                    " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                    "INSERT INTO agent_facts VALUES (1, 'k', 'v', 'user', 'a', 1, 1, 1),"
                    " (2, 'k', 'v', 'user', 'a', 1, 1, 1);";
  std::string path = build("dupes", sql);
  std::string before;
  {
    auto conn = raw_connection(path);
    // The schema SQL of every object, joined, serves as a snapshot that must not change.
    before = query_text(*conn, "SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  auto opened = store::open_file(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            path + ": UNIQUE constraint failed: agent_facts_v7.key, agent_facts_v7.value, "
                   "agent_facts_v7.scope");
  auto conn = raw_connection(path);
  // An unchanged schema and user_version 0 show that the whole upgrade was rolled back, not just
  // the failing step.
  EXPECT_EQ(query_text(*conn, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  EXPECT_EQ(query_text(*conn, "PRAGMA user_version"), "0");
}

TEST_F(MigrateTest, LegacyRowBreakingACheckIsNamedAndNothingChanges) {
  const std::string v4_edges = edges_table(
      ", event_time INTEGER, discovered_at INTEGER, valid_to INTEGER, access_count INTEGER,"
      " last_accessed_at INTEGER, outcome_polarity TEXT");
  struct Case {
    const char* name;
    std::string sql;
    const char* message;
  };
  // The error must name id 7, the 'bogus' row. In the fact case, ':lead' has its colon first, so
  // instr(':lead', ':') is 1, not above 1.
  const Case cases[] = {
      {"edge relation", std::string(kChunksV1) + v4_edges +
           "INSERT INTO causal_edges (id, from_id, to_id, relation, event_time, discovered_at)"
           " VALUES (3, 'd1', 'o1', 'caused', 1, 1), (7, 'd1', 'o1', 'bogus', 1, 1),"
           " (9, 'd1', 'o1', 'guessed', 1, 1);",
       "legacy row id 7 of table causal_edges breaks a CHECK of the current schema: "
       "CHECK constraint failed: "},
      {"fact scope", std::string(kChunksV1) + v4_edges +
           "CREATE TABLE agent_facts (id INTEGER PRIMARY KEY, key TEXT NOT NULL,"
           " value TEXT NOT NULL, scope TEXT NOT NULL, source TEXT, confidence REAL,"
           " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
           "INSERT INTO agent_facts VALUES (1, 'k', 'v', 'user', 'a', 1, 1, 1),"
           " (4, 'k', 'w', ':lead', 'a', 1, 1, 1);",
       "legacy row id 4 of table agent_facts breaks a CHECK of the current schema: "
       "CHECK constraint failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = build("check" + std::to_string(n++), c.sql);
    std::string before;
    {
      auto conn = raw_connection(path);
      before = query_text(*conn, "SELECT group_concat(sql, ';') FROM sqlite_master");
    }
    auto opened = store::open_file(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), ErrorCode::kDatabase);
    // rfind(prefix, 0) == 0 is a starts-with check, because the text after "CHECK constraint
    // failed: " is not fixed here.
    EXPECT_EQ(opened.error().message().rfind(path + ": " + c.message, 0), 0u)
        << opened.error().message();
    auto conn = raw_connection(path);
    EXPECT_EQ(query_text(*conn, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
    EXPECT_EQ(query_text(*conn, "PRAGMA user_version"), "0");
  }
}

// The edge's from_id 'ghost' has no chunk. The upgrade reports it on stderr but still succeeds and
// keeps the row.
TEST_F(MigrateTest, DanglingForeignKeysAreReportedAndKept) {
  std::string sql = std::string(kChunksV1) +
                    edges_table(", event_time INTEGER, discovered_at INTEGER, valid_to INTEGER") +
                    "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
                    " VALUES ('ghost', 'o1', 'caused', 1, 1);";
  std::string path = build("dangling", sql);
  ::testing::internal::CaptureStderr();
  auto opened = store::open_file(path);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(err,
            "[migrate] foreign_key_check: 1 violation(s) in legacy data (kept as-is): "
            "causal_edges rowid=1 → parent chunks\n");
  auto conn = store::checkout_connection(*opened);
  EXPECT_EQ(query_text(**conn, "SELECT from_id FROM causal_edges"), "ghost");
}

TEST_F(MigrateTest, EmptyDatabaseIsDetectedAsCurrent) {
  // A file with no tables and user_version 0 is treated as new, not as legacy version 0.
  std::string path = build("empty", "PRAGMA user_version = 0;");
  auto conn = raw_connection(path);
  EXPECT_EQ(*detect_version(*conn), 19);
  // Running migrations on it creates the full current schema and stamps version 19.
  ASSERT_TRUE(run_migrations(*conn).ok());
  EXPECT_EQ(shape(*conn), fresh_shape_);
  EXPECT_EQ(query_text(*conn, "PRAGMA user_version"), "19");
}

}  // namespace
}  // namespace tarnwick::migrate

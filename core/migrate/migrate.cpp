/*
 * Upgrades a SQLite database in place from any earlier schema version to SCHEMA_VERSION.
 * run_migrations switches foreign keys off around upgrade_schema, which works inside one IMMEDIATE
 * transaction: it reads user_version (or infers a version from the columns when that is 0 or
 * below), refuses newer files, runs run_steps to apply each versioned step above that version in
 * ascending order, then runs the idempotent full schema script, adds indexes whose columns are
 * present, and stamps the version. Steps decide what to add by reading column sets first;
 * rebuild_table and drop_column cover changes that ALTER TABLE cannot make directly.
 */
#include "core/migrate/migrate.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "core/patterns/tokenizer.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace tarnwick::migrate {

using store::Connection;

namespace {

constexpr std::string_view kTarget = "tarnwick::migrate";

bool has(const std::set<std::string>& cols, std::string_view name) {
  return cols.count(std::string(name)) > 0;
}

// A column name read from the file, as a quoted SQL identifier.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// `cols` is a snapshot taken before the step's first ALTER and is not updated here, so one
// snapshot serves a whole step only while each name is added once.
Status add_column_if_missing(Connection& conn, const std::set<std::string>& cols,
                             std::string_view name, std::string_view alter_sql) {
  if (has(cols, name)) return ok_status();
  return conn.exec(alter_sql);
}

struct ColumnInfo {
  std::string name;
  std::string type;
};

// Columns in table order with their declared types; the table name is bound, never spliced.
Result<std::vector<ColumnInfo>> column_infos(Connection& conn, std::string_view table) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT name, type FROM pragma_table_info(?1)"));
  stmt->bind(1, table);
  std::vector<ColumnInfo> out;
  // A table that does not exist yields no rows, so the result is empty rather than an error.
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    out.push_back({std::string(stmt->text_view_at(0)), std::string(stmt->text_view_at(1))});
  }
  return out;
}

// The storage class keyword for a carried-over column: only fixed words reach the SQL text.
std::string_view affinity_keyword(std::string type) {
  for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type.find("INT") != std::string::npos) return "INTEGER";
  if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
      type.find("TEXT") != std::string::npos)
    return "TEXT";
  if (type.empty() || type.find("BLOB") != std::string::npos) return "BLOB";
  if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
      type.find("DOUB") != std::string::npos)
    return "REAL";
  return "NUMERIC";
}

// Empty when sqlite_sequence does not exist (no AUTOINCREMENT table has been created yet) or when
// `table` has no row in it (nothing was ever inserted).
Result<std::optional<int64_t>> sequence_of(Connection& conn, std::string_view table) {
  TW_ASSIGN_OR_RETURN(bool seq_exists, table_exists(conn, "sqlite_sequence"));
  if (!seq_exists) return std::optional<int64_t>();
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1"));
  stmt->bind(1, table);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->int64_at(0));
}

// The copy `copy_sql` (an INSERT … SELECT over all of `table`) failed `raw` on a CHECK of the new
// table: repeats it row by row in row id order to name the first row it refuses. Its effects go
// with the caller's transaction, which fails anyway; `raw` is returned when no row is found.
Error name_check_breaker(Connection& conn, std::string_view table, const std::string& copy_sql,
                         Error raw) {
  auto ids = conn.prepare_uncached(fmt::format("SELECT rowid FROM {} ORDER BY rowid", table));
  // Appending the filter to the INSERT … SELECT limits its SELECT to one source row; this relies
  // on `copy_sql` ending in "FROM <table>".
  auto one = conn.prepare_uncached(copy_sql + " WHERE rowid = ?1");
  if (!ids.ok() || !one.ok()) return raw;
  for (;;) {
    auto row = ids->step();
    if (!row.ok() || !*row) return raw;
    const int64_t id = ids->int64_at(0);
    one->bind(1, id);
    Status st = one->run();
    // The extended code is read before reset(), because it reports the most recent call on the
    // handle.
    const bool check =
        !st.ok() && sqlite3_extended_errcode(conn.handle()) == SQLITE_CONSTRAINT_CHECK;
    // reset() lets the statement be bound again; rows that copied cleanly stay in the transaction,
    // which the caller then abandons.
    one->reset();
    if (check) {
      return Error(raw.code(), fmt::format("legacy row id {} of table {} breaks a CHECK of the "
                                           "current schema: {}",
                                           id, table, st.error().message()));
    }
    // A failure of another kind (a UNIQUE clash, say) is not the one being traced, so the original
    // error is kept.
    if (!st.ok()) return raw;
  }
}

// Whether `text` holds `word` as a whole identifier, compared without regard to ASCII case.
bool names_identifier(std::string_view text, std::string_view word) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  const auto ident = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
  };
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) same = lower(text[at + i]) == lower(word[i]);
    if (!same) continue;
    const bool starts = at == 0 || !ident(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !ident(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// The indexes of `table` made by CREATE INDEX that would stop `column` from being dropped: those
// keyed on it, and partial or expression indexes whose text names it.
Result<std::vector<std::string>> indexes_on_column(Connection& conn, std::string_view table,
                                                   std::string_view column) {
  // Lists the table's indexes with their CREATE text; `sql IS NOT NULL` keeps only those made by
  // CREATE INDEX, because the automatic indexes behind UNIQUE and PRIMARY KEY have no text.
  // `partial` is 1 for an index with a WHERE clause.
  TW_ASSIGN_OR_RETURN(auto list,
                      conn.prepare_uncached("SELECT m.name, m.sql, l.partial FROM sqlite_master m "
                                            "JOIN pragma_index_list(?1) l ON l.name = m.name "
                                            "WHERE m.type = 'index' AND m.sql IS NOT NULL"));
  list.bind(1, table);
  TW_ASSIGN_OR_RETURN(auto keyed, conn.prepare_uncached(
                                      "SELECT SUM(name = ?2 COLLATE NOCASE), SUM(cid = -2) "
                                      "FROM pragma_index_xinfo(?1) WHERE key"));
  std::vector<std::string> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, list.step());
    if (!row) break;
    std::string name(list.text_view_at(0));
    const std::string_view sql = list.text_view_at(1);
    const bool partial = list.int64_at(2) != 0;
    // One statement serves every index: it is rebound for each row and reset before the next.
    keyed.bind(1, name).bind(2, column);
    TW_ASSIGN_OR_RETURN(bool got, keyed.step());
    const bool on_column = got && keyed.int64_at(0) > 0;
    const bool has_expression = got && keyed.int64_at(1) > 0;
    keyed.reset();
    // An expression or WHERE clause names the column only in its text, so such indexes are matched
    // by text. Example: an index on lower(fingerprint) has an expression key, its text names the
    // column, and it is dropped.
    if (on_column || ((partial || has_expression) && names_identifier(sql, column))) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

// Drops `column` of `table` together with the indexes that depend on it, which SQLite would
// otherwise refuse ("error in index … after drop column").
Status drop_column(Connection& conn, std::string_view table, std::string_view column) {
  // The indexes go first; ALTER TABLE … DROP COLUMN fails while any of them still refers to the
  // column. Index names come from the file, so they are quoted.
  TW_ASSIGN_OR_RETURN(auto indexes, indexes_on_column(conn, table, column));
  for (const std::string& index : indexes) {
    TW_TRY(conn.exec(fmt::format("DROP INDEX {}", quote_ident(index))));
  }
  return conn.exec(fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column));
}

// Rebuilds `table` as `new_ddl` (creating `temp`): copies every column the two share (through
// `copy_expr` where given), re-adds the old table's other columns with their data, keeps the
// AUTOINCREMENT high-water mark, then swaps the new table in.
Status rebuild_table(Connection& conn, std::string_view table, std::string_view temp,
                     const std::string& new_ddl,
                     const std::vector<std::pair<std::string, std::string>>& copy_expr) {
  // The old columns are read before `new_ddl` runs. `new_ddl` must create the table named `temp`.
  TW_ASSIGN_OR_RETURN(auto old_cols, column_infos(conn, table));
  TW_TRY(conn.exec(new_ddl));
  TW_ASSIGN_OR_RETURN(auto new_col_list, column_infos(conn, temp));
  std::set<std::string> new_cols;
  for (auto& c : new_col_list) new_cols.insert(c.name);

  std::string targets;
  std::string sources;
  for (const auto& col : old_cols) {
    // A column that only the old table has is added to `temp` with just an affinity keyword and no
    // constraints, so its data survives. Example: a legacy `notes VARCHAR` column becomes `"notes"
    // TEXT`.
    if (!has(new_cols, col.name)) {
      TW_TRY(conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", temp, quote_ident(col.name),
                                   affinity_keyword(col.type))));
    }
    if (!targets.empty()) {
      targets += ", ";
      sources += ", ";
    }
    targets += quote_ident(col.name);
    std::string source = quote_ident(col.name);
    // When several entries name the same column, the last one wins. The expressions can supply
    // values the new table's constraints accept, such as 0 in place of NULL.
    for (const auto& [name, expr] : copy_expr) {
      if (name == col.name) source = expr;
    }
    sources += source;
  }
  // With no old columns there is nothing to copy, and an INSERT with an empty column list would
  // not parse.
  if (!targets.empty()) {
    const std::string copy =
        fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", temp, targets, sources, table);
    Status copied = conn.exec(copy);
    if (!copied.ok()) {
      // A CHECK failure is traced back to the first offending legacy row so that the error names
      // it; any other failure is returned unchanged.
      if (sqlite3_extended_errcode(conn.handle()) != SQLITE_CONSTRAINT_CHECK) return copied;
      return name_check_breaker(conn, table, copy, std::move(copied).error());
    }
  }
  // Inserting explicit ids raises the new table's sequence only to the largest id copied, while
  // the old sequence may be higher after deletions. Example: old seq 120, largest surviving id
  // 100: without this step the new seq would stay at 100 and ids 101–120 could be reused, so it is
  // raised to 120. When nothing was copied the new table has no sequence row, so one is inserted.
  TW_ASSIGN_OR_RETURN(auto old_seq, sequence_of(conn, table));
  if (old_seq) {
    TW_ASSIGN_OR_RETURN(auto new_seq, sequence_of(conn, temp));
    if (!new_seq) {
      TW_ASSIGN_OR_RETURN(auto ins,
                          conn.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)"));
      ins->bind(1, temp).bind(2, *old_seq);
      TW_TRY(ins->run());
    } else if (*new_seq < *old_seq) {
      TW_ASSIGN_OR_RETURN(auto upd,
                          conn.prepare("UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1"));
      upd->bind(1, temp).bind(2, *old_seq);
      TW_TRY(upd->run());
    }
  }
  // DROP TABLE removes the old table's sqlite_sequence row, and RENAME moves the temporary table's
  // row over to the old name.
  TW_TRY(conn.exec(fmt::format("DROP TABLE {}", table)));
  TW_TRY(conn.exec(fmt::format("ALTER TABLE {} RENAME TO {}", temp, table)));
  return ok_status();
}

// Replaces created_at with event_time and discovered_at on causal_edges, adds valid_to, and adds
// the versioning columns to meta_causal_edges when that table exists.
Status migrate_to_v2(Connection& conn, int64_t now) {
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
  bool had_created_at = has(cols, "created_at");
  for (std::string_view col : {std::string_view("event_time"), std::string_view("discovered_at")}) {
    if (has(cols, col)) continue;
    TW_TRY(conn.exec(
        fmt::format("ALTER TABLE causal_edges ADD COLUMN {} INTEGER NOT NULL DEFAULT 0", col)));
    if (had_created_at) {
      // Rows start at the default 0 and are then filled from created_at; `{0}` puts the same
      // column name in both places.
      TW_TRY(conn.exec(fmt::format("UPDATE causal_edges SET {0} = created_at WHERE {0} = 0", col)));
    } else {
      // Without created_at there is no per-row time, so every row gets the single `now` that
      // run_steps read, bound as a parameter.
      TW_ASSIGN_OR_RETURN(auto fill, conn.prepare_uncached(fmt::format(
                                         "UPDATE causal_edges SET {0} = ?1 WHERE {0} = 0", col)));
      fill.bind(1, now);
      TW_TRY(fill.run());
    }
  }
  TW_TRY(add_column_if_missing(conn, cols, "valid_to",
                               "ALTER TABLE causal_edges ADD COLUMN valid_to INTEGER"));
  // Indexes on created_at go with it; the rebuild to version 16 gives the table its own indexes,
  // event_time among them.
  if (had_created_at) TW_TRY(drop_column(conn, "causal_edges", "created_at"));

  TW_ASSIGN_OR_RETURN(bool meta, table_exists(conn, "meta_causal_edges"));
  if (meta) {
    TW_ASSIGN_OR_RETURN(auto mcols, table_columns(conn, "meta_causal_edges"));
    if (!has(mcols, "discovered_at")) {
      TW_TRY(conn.exec(
          "ALTER TABLE meta_causal_edges ADD COLUMN discovered_at INTEGER NOT NULL DEFAULT 0"));
      TW_ASSIGN_OR_RETURN(auto fill, conn.prepare("UPDATE meta_causal_edges SET discovered_at = ?1 "
                                                  "WHERE discovered_at = 0"));
      fill->bind(1, now);
      TW_TRY(fill->run());
    }
    TW_TRY(add_column_if_missing(conn, mcols, "valid_from",
                                 "ALTER TABLE meta_causal_edges ADD COLUMN valid_from INTEGER"));
    TW_TRY(add_column_if_missing(conn, mcols, "valid_to",
                                 "ALTER TABLE meta_causal_edges ADD COLUMN valid_to INTEGER"));
  }
  return ok_status();
}

Status migrate_to_v3(Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
  TW_TRY(add_column_if_missing(
      conn, cols, "access_count",
      "ALTER TABLE causal_edges ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0"));
  return add_column_if_missing(conn, cols, "last_accessed_at",
                               "ALTER TABLE causal_edges ADD COLUMN last_accessed_at INTEGER");
}

Status migrate_to_v4(Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
  // SQLite checks a CHECK constraint added by ADD COLUMN against existing rows; they hold NULL,
  // and a CHECK that evaluates to NULL passes.
  return add_column_if_missing(
      conn, cols, "outcome_polarity",
      "ALTER TABLE causal_edges ADD COLUMN outcome_polarity TEXT "
      "CHECK (outcome_polarity IN ('positive','negative','mixed','neutral'))");
}

Status migrate_to_v5(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool meta, table_exists(conn, "meta_causal_edges"));
  if (!meta) return ok_status();
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "meta_causal_edges"));
  TW_TRY(add_column_if_missing(conn, cols, "strata_count",
                               "ALTER TABLE meta_causal_edges ADD COLUMN strata_count INTEGER"));
  TW_TRY(add_column_if_missing(conn, cols, "strata",
                               "ALTER TABLE meta_causal_edges ADD COLUMN strata TEXT"));
  TW_TRY(add_column_if_missing(conn, cols, "confounded",
                               "ALTER TABLE meta_causal_edges ADD COLUMN confounded INTEGER"));
  return add_column_if_missing(conn, cols, "simpson",
                               "ALTER TABLE meta_causal_edges ADD COLUMN simpson INTEGER");
}

// ALTER TABLE cannot add a table-level UNIQUE constraint, so the facts table is rebuilt. A legacy
// scope that fails the new CHECK aborts the upgrade with that row named, while duplicate (key,
// value, scope) rows abort it with the raw error.
Status migrate_to_v7(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool facts, table_exists(conn, "agent_facts"));
  if (!facts) return ok_status();
  std::string ddl = "CREATE TABLE agent_facts_v7 (\n";
  ddl += kFactsColumnsV7Ddl;
  ddl += ",\n  embedding_model TEXT,\n  UNIQUE (key, value, scope)\n)";
  return rebuild_table(conn, "agent_facts", "agent_facts_v7", ddl, {});
}

Status migrate_to_v8(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool logs, table_exists(conn, "session_logs"));
  if (logs) {
    TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "session_logs"));
    TW_TRY(add_column_if_missing(conn, cols, "embedding",
                                 "ALTER TABLE session_logs ADD COLUMN embedding BLOB"));
    TW_TRY(add_column_if_missing(conn, cols, "distilled_at",
                                 "ALTER TABLE session_logs ADD COLUMN distilled_at INTEGER"));
  }
  TW_ASSIGN_OR_RETURN(bool edges, table_exists(conn, "causal_edges"));
  if (edges) {
    TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
    TW_TRY(add_column_if_missing(conn, cols, "superseded_by",
                                 "ALTER TABLE causal_edges ADD COLUMN superseded_by INTEGER"));
  }
  return ok_status();
}

Status migrate_to_v9(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool chunks, table_exists(conn, "chunks"));
  if (!chunks) return ok_status();
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "chunks"));
  TW_TRY(add_column_if_missing(conn, cols, "q_value",
                               "ALTER TABLE chunks ADD COLUMN q_value REAL NOT NULL DEFAULT 0.5"));
  return add_column_if_missing(conn, cols, "sparse_code",
                               "ALTER TABLE chunks ADD COLUMN sparse_code TEXT");
}

// Fills the new posting table from existing content: each chunk under its id, and each fact as
// "key value" under "fact:<id>".
Status migrate_to_v10(Connection& conn) {
  TW_TRY(conn.exec(kBm25IndexDdl));
  TW_ASSIGN_OR_RETURN(
      auto insert, conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  int64_t count = 0;
  // INSERT OR IGNORE skips a token repeated within one text, so `count` counts attempted postings,
  // not stored rows.
  auto post = [&](const std::string& text, const std::string& key) -> Status {
    for (const auto& token : tokenizer::tokenize(text, false)) {
      insert->bind(1, token).bind(2, key);
      TW_TRY(insert->run());
      insert->reset();
      ++count;
    }
    return ok_status();
  };

  TW_ASSIGN_OR_RETURN(bool chunks, table_exists(conn, "chunks"));
  if (chunks) {
    TW_ASSIGN_OR_RETURN(auto rows, conn.prepare_uncached("SELECT id, text FROM chunks"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, rows.step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(std::string id, rows.get_text(0));
      TW_ASSIGN_OR_RETURN(std::string text, rows.get_text(1));
      TW_TRY(post(text, id));
    }
  } else {
    log::debug(kTarget, "v10: no chunks table yet, skipping chunk backfill");
  }

  TW_ASSIGN_OR_RETURN(bool facts, table_exists(conn, "agent_facts"));
  if (facts) {
    TW_ASSIGN_OR_RETURN(auto rows, conn.prepare_uncached("SELECT id, key, value FROM agent_facts"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, rows.step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(int64_t id, rows.get_int64(0));
      TW_ASSIGN_OR_RETURN(std::string key, rows.get_text(1));
      TW_ASSIGN_OR_RETURN(std::string value, rows.get_text(2));
      TW_TRY(post(fmt::format("{} {}", key, value), fmt::format("fact:{}", id)));
    }
  }
  log::debug(kTarget, "v10 migration: bm25 index backfilled", {{"count", count}});
  return ok_status();
}

Status migrate_to_v12(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool facts, table_exists(conn, "agent_facts"));
  if (!facts) return ok_status();
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "agent_facts"));
  return add_column_if_missing(conn, cols, "superseded_by",
                               "ALTER TABLE agent_facts ADD COLUMN superseded_by INTEGER");
}

// The fingerprint index is built only when causal_edges exists, because it is an index on that
// table.
Status migrate_to_v14(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool edges, table_exists(conn, "causal_edges"));
  if (edges) {
    TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
    TW_TRY(add_column_if_missing(conn, cols, "context_fingerprint",
                                 "ALTER TABLE causal_edges ADD COLUMN context_fingerprint TEXT"));
    TW_TRY(add_column_if_missing(conn, cols, "context_text",
                                 "ALTER TABLE causal_edges ADD COLUMN context_text TEXT"));
  }
  TW_TRY(conn.exec(RUNG3_PHASE_A_TABLES_DDL));
  if (edges) TW_TRY(conn.exec(kCausalFingerprintIndexDdl));
  return ok_status();
}

Status migrate_to_v15(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool forks, table_exists(conn, "decision_forks"));
  if (!forks) return ok_status();
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "decision_forks"));
  if (!has(cols, "fingerprint")) return ok_status();
  // drop_column also removes any index on the column, which would otherwise block the drop.
  return drop_column(conn, "decision_forks", "fingerprint");
}

// Rebuilds causal_edges so that the legacy table takes the current column list and its foreign
// keys. The COALESCE entries turn NULLs into 0 for columns that are now NOT NULL. bias_flag and
// influenced_by are not in the column list; if the old table already has them, rebuild_table
// carries them over, and otherwise steps 17 and 18 add them.
Status migrate_to_v16(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool edges, table_exists(conn, "causal_edges"));
  if (!edges) return ok_status();
  std::string ddl = "CREATE TABLE causal_edges_v16 (\n";
  ddl += kCausalEdgesColumnsDdl;
  ddl +=
      ",\n  FOREIGN KEY (from_id) REFERENCES chunks(id),\n"
      "  FOREIGN KEY (to_id) REFERENCES chunks(id)\n)";
  TW_TRY(rebuild_table(conn, "causal_edges", "causal_edges_v16", ddl,
                       {{"event_time", "COALESCE(\"event_time\", 0)"},
                        {"discovered_at", "COALESCE(\"discovered_at\", 0)"},
                        {"access_count", "COALESCE(\"access_count\", 0)"}}));
  // The old table's indexes went with it when it was dropped, so they are recreated on the new
  // one.
  return conn.exec(kCausalEdgesIndexesDdl);
}

Status migrate_to_v17(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool edges, table_exists(conn, "causal_edges"));
  if (!edges) return ok_status();
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
  return add_column_if_missing(conn, cols, "bias_flag",
                               "ALTER TABLE causal_edges ADD COLUMN bias_flag TEXT");
}

Status migrate_to_v18(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool edges, table_exists(conn, "causal_edges"));
  if (!edges) return ok_status();
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
  return add_column_if_missing(conn, cols, "influenced_by",
                               "ALTER TABLE causal_edges ADD COLUMN influenced_by TEXT");
}

Status migrate_to_v19(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool exists, table_exists(conn, "chunk_embeddings"));
  if (exists) return ok_status();
  return conn.exec(kChunkEmbeddingsDdl);
}

// Each step runs when the file is below that step's target, in ascending order, so a version-1
// file runs them all and a version-9 file starts at 10. There is no step for 6. `now` is read
// once, so every backfill gets the same time.
Status run_steps(Connection& conn, int64_t v) {
  int64_t now = clock::now_unix();
  if (v < 2) TW_TRY(migrate_to_v2(conn, now));
  if (v < 3) TW_TRY(migrate_to_v3(conn));
  if (v < 4) TW_TRY(migrate_to_v4(conn));
  if (v < 5) TW_TRY(migrate_to_v5(conn));
  if (v < 7) TW_TRY(migrate_to_v7(conn));
  if (v < 8) TW_TRY(migrate_to_v8(conn));
  if (v < 9) TW_TRY(migrate_to_v9(conn));
  if (v < 10) TW_TRY(migrate_to_v10(conn));
  // Steps 11 and 13 only create new tables with IF NOT EXISTS, so they need no checks of their
  // own.
  if (v < 11) TW_TRY(conn.exec(kCooccurrenceDdl));
  if (v < 12) TW_TRY(migrate_to_v12(conn));
  if (v < 13) TW_TRY(conn.exec(RECALL_AUDIT_DDL));
  if (v < 14) TW_TRY(migrate_to_v14(conn));
  if (v < 15) TW_TRY(migrate_to_v15(conn));
  if (v < 16) TW_TRY(migrate_to_v16(conn));
  if (v < 17) TW_TRY(migrate_to_v17(conn));
  if (v < 18) TW_TRY(migrate_to_v18(conn));
  if (v < 19) TW_TRY(migrate_to_v19(conn));
  return ok_status();
}

}  // namespace

Error newer_schema_error(int64_t version) {
  return Error(ErrorCode::kUnsupported, fmt::format("DB schema version {} is newer than supported {}",
                                                    version, SCHEMA_VERSION));
}

Result<int64_t> read_user_version(Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("PRAGMA user_version"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return store::db_error("PRAGMA user_version returned no row");
  return stmt->get_int64(0);
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  stmt->bind(1, table);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  // COUNT(*) always yields one row; only objects of type 'table' count, so a view or index of the
  // same name does not.
  return row && stmt->int64_at(0) > 0;
}

Result<std::set<std::string>> table_columns(Connection& conn, std::string_view table) {
  TW_ASSIGN_OR_RETURN(auto infos, column_infos(conn, table));
  std::set<std::string> out;
  for (auto& c : infos) out.insert(std::move(c.name));
  return out;
}

// A file without causal_edges, a new empty one for example, is treated as current: no steps run,
// and the schema script creates everything. Otherwise the newest marker column is tested first.
// Example: causal_edges with event_time and access_count but no outcome_polarity gives 3. The
// highest version this can report is 9, so later versions depend on user_version.
Result<int64_t> detect_version(Connection& conn) {
  TW_ASSIGN_OR_RETURN(bool edges, table_exists(conn, "causal_edges"));
  if (!edges) return SCHEMA_VERSION;
  TW_ASSIGN_OR_RETURN(auto cols, table_columns(conn, "causal_edges"));
  if (has(cols, "superseded_by")) {
    TW_ASSIGN_OR_RETURN(auto chunk_cols, table_columns(conn, "chunks"));
    return has(chunk_cols, "q_value") ? 9 : 8;
  }
  if (has(cols, "outcome_polarity")) {
    TW_ASSIGN_OR_RETURN(auto meta_cols, table_columns(conn, "meta_causal_edges"));
    return has(meta_cols, "confounded") ? 5 : 4;
  }
  if (has(cols, "access_count")) return 3;
  if (has(cols, "event_time")) return 2;
  return 1;
}

Status upgrade_schema(Connection& conn) {
  // IMMEDIATE: a deferred transaction that starts reading and later writes fails outright when
  // another process committed in between; this one waits for the write lock instead.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_immediate(conn));
  TW_ASSIGN_OR_RETURN(int64_t v, read_user_version(conn));
  if (v <= 0) {
    TW_ASSIGN_OR_RETURN(v, detect_version(conn));
  }
  // A file from a newer build is refused before anything is written.
  if (v > SCHEMA_VERSION) return newer_schema_error(v);
  TW_TRY(run_steps(conn, v));
  // The script comes after the steps because it creates indexes on columns, such as event_time,
  // that a legacy table only gains in a step. Its IF NOT EXISTS statements create whatever tables
  // are still missing.
  TW_TRY(conn.exec(schema_script()));
  // These indexes name columns that a legacy table may lack, so they are created only when every
  // column they use is present.
  TW_ASSIGN_OR_RETURN(auto chunk_cols, table_columns(conn, "chunks"));
  if (has(chunk_cols, "text") && has(chunk_cols, "created_at") && has(chunk_cols, "sparse_code")) {
    TW_TRY(conn.exec(kChunkLookupIndexesDdl));
  }
  TW_ASSIGN_OR_RETURN(auto edge_cols, table_columns(conn, "causal_edges"));
  if (has(edge_cols, "from_id") && has(edge_cols, "valid_to") &&
      has(edge_cols, "outcome_polarity")) {
    TW_TRY(conn.exec(kCausalOpenFailuresIndexDdl));
  }
  // The version is written inside the transaction, so it commits together with the changes it
  // describes.
  TW_TRY(conn.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION)));
  return tx.commit();
}

std::string describe_fk_violation(const store::Statement& row) {
  return fmt::format("{} rowid={} → parent {}", row.text_view_at(0), row.int64_at(1),
                     row.text_view_at(2));
}

Status run_migrations(Connection& conn) {
  // A database already at this version was written with foreign keys on, so it holds no legacy
  // rows to check; skipping the whole-database check keeps reopening a large store quick.
  auto before = read_user_version(conn);
  // Read before the upgrade; if the read fails, the file is treated as not current and gets the
  // check.
  const bool was_current = before.ok() && *before == SCHEMA_VERSION;
  TW_TRY(conn.exec("PRAGMA foreign_keys=OFF"));
  Status upgraded = upgrade_schema(conn);
  // Foreign keys are turned back on before an upgrade error is returned, so the connection keeps
  // them on either way.
  TW_TRY(conn.exec("PRAGMA foreign_keys=ON"));
  if (!upgraded.ok()) return upgraded;
  if (was_current) return ok_status();

  auto check = conn.prepare_uncached("PRAGMA foreign_key_check");
  // A check that cannot run is reported and ignored; the upgrade has already committed.
  if (!check.ok()) {
    std::fprintf(stderr, "[migrate] foreign_key_check failed to run: %s\n",
                 check.error().to_string().c_str());
    return ok_status();
  }
  std::vector<std::string> violations;
  for (;;) {
    auto row = check->step();
    if (!row.ok()) {
      std::fprintf(stderr, "[migrate] foreign_key_check failed to run: %s\n",
                   row.error().to_string().c_str());
      return ok_status();
    }
    if (!*row) break;
    // Violations are collected rather than repaired, and the migration still succeeds.
    violations.push_back(describe_fk_violation(*check));
  }
  if (!violations.empty()) {
    std::string joined;
    for (size_t i = 0; i < violations.size(); ++i) {
      if (i) joined += "; ";
      joined += violations[i];
    }
    std::fprintf(stderr, "[migrate] foreign_key_check: %zu violation(s) in legacy data (kept as-is): %s\n",
                 violations.size(), joined.c_str());
  }
  return ok_status();
}

}  // namespace tarnwick::migrate

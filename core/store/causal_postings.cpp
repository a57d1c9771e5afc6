/*
 * Keeps a store's in-memory postings index in step with the database. ensure_log installs a change
 * log whose triggers record the id of every causal edge whose document may have changed, whether
 * through edge writes or through writes to the chunks it joins. build reads all live edges into
 * the index and sets its cursor to the newest log entry; catch_up folds in entries past that
 * cursor by removing and re-reading each changed edge. maybe_prune trims old entries and records
 * how far, which makes a reader whose cursor is older rebuild; ensure_log clears built when it
 * installs the log, so the next catch_up rebuilds.
 */
#include "core/store/causal_postings.hpp"

#include <unordered_set>

#include "core/store/transaction.hpp"

namespace tarnwick::store::causal_index {

namespace {

// Change-log entries kept behind the newest; a reader further behind rebuilds its index.
constexpr int64_t kLogKeep = 50000;

// Chunk triggers log every edge whose from or to chunk changed, since an edge's document is the
// text of both; updates log old and new ids so a renumbered edge is removed under one and re-read
// under the other. IS NOT compares NULLs as values, and AUTOINCREMENT keeps seq from reusing
// numbers of pruned rows, so seq > cursor stays meaningful.
constexpr std::string_view kLogSchema =
    "CREATE TABLE IF NOT EXISTS causal_bm25_log (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  edge_id INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS causal_bm25_meta (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  value INTEGER NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_edge_insert AFTER INSERT ON causal_edges\n"
    "BEGIN INSERT INTO causal_bm25_log (edge_id) VALUES (NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_edge_update\n"
    "  AFTER UPDATE OF id, from_id, to_id, task_tag, valid_to ON causal_edges\n"
    "  WHEN OLD.id IS NOT NEW.id OR OLD.from_id IS NOT NEW.from_id OR OLD.to_id IS NOT NEW.to_id\n"
    "    OR OLD.task_tag IS NOT NEW.task_tag OR OLD.valid_to IS NOT NEW.valid_to\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id) VALUES (OLD.id);\n"
    "  INSERT INTO causal_bm25_log (edge_id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_edge_delete AFTER DELETE ON causal_edges\n"
    "BEGIN INSERT INTO causal_bm25_log (edge_id) VALUES (OLD.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_chunk_insert AFTER INSERT ON chunks\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id)\n"
    "    SELECT id FROM causal_edges WHERE from_id = NEW.id\n"
    "    UNION SELECT id FROM causal_edges WHERE to_id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_chunk_update AFTER UPDATE OF id, text ON chunks\n"
    "  WHEN OLD.id IS NOT NEW.id OR OLD.text IS NOT NEW.text\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id)\n"
    "    SELECT id FROM causal_edges WHERE from_id IN (OLD.id, NEW.id)\n"
    "    UNION SELECT id FROM causal_edges WHERE to_id IN (OLD.id, NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_chunk_delete AFTER DELETE ON chunks\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id)\n"
    "    SELECT id FROM causal_edges WHERE from_id = OLD.id\n"
    "    UNION SELECT id FROM causal_edges WHERE to_id = OLD.id;\n"
    "END;\n";

constexpr int kLogObjects = 8;  // two tables and six triggers

Result<int64_t> single_int(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  // No row or a NULL reads as 0: an empty log's MAX(seq) and a missing pruned_through both give 0.
  if (!row || stmt->is_null(0)) return int64_t{0};
  return stmt->get_int64(0);
}

Result<int64_t> pruned_through(Connection& conn) {
  return single_int(conn, "SELECT value FROM causal_bm25_meta WHERE name = 'pruned_through'");
}

// Reads every live edge into a fresh index; runs inside the caller's read transaction.
Status build(Connection& conn, PostingsIndex& ix) {
  ix.clear();
  // Read in the same read transaction as the scan, so the cursor names the last change this
  // snapshot already holds.
  TW_ASSIGN_OR_RETURN(int64_t pruned, pruned_through(conn));
  TW_ASSIGN_OR_RETURN(int64_t newest,
                      single_int(conn, "SELECT MAX(seq) FROM causal_bm25_log"));
  // Only live edges whose two chunks both exist are indexed.
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare("SELECT ce.id, cf.text, ct.text, ce.task_tag FROM causal_edges ce "
                   "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                   "WHERE ce.valid_to IS NULL"));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(auto tag, stmt->get_opt_text(3));
    // Values stored as other than TEXT go through get_text; TEXT columns are passed to add_doc as
    // views of the current row, which add_doc tokenises before the next step.
    if (stmt->column_type(1) != SQLITE_TEXT || stmt->column_type(2) != SQLITE_TEXT) {
      TW_ASSIGN_OR_RETURN(auto d, stmt->get_text(1));
      TW_ASSIGN_OR_RETURN(auto o, stmt->get_text(2));
      ix.add_doc(id, d, o, tag);
    } else {
      ix.add_doc(id, stmt->text_view_at(1), stmt->text_view_at(2), tag);
    }
  }
  // The cursor is never left below pruned_through, otherwise the next catch_up would rebuild
  // again.
  ix.cursor = std::max(pruned, newest);
  ix.built = true;
  ix.ready.store(true);
  return ok_status();
}

}  // namespace

std::string doc_text(std::string_view decision, std::string_view outcome) {
  std::string text;
  text.reserve(decision.size() + 1 + outcome.size());
  text.append(decision);
  text.push_back(' ');
  text.append(outcome);
  return text;
}

std::shared_ptr<PostingsIndex> index_for(const CausalStore& store) {
  return store.pool->companion<PostingsIndex>([] { return std::make_shared<PostingsIndex>(); });
}

Status ensure_log(Connection& conn, PostingsIndex& ix) {
  TW_ASSIGN_OR_RETURN(int64_t version, single_int(conn, "PRAGMA schema_version"));
  // schema_version moves on any schema change, so an unchanged version means the triggers checked
  // last time are still there and the catalog query is skipped.
  if (ix.log_ready && version == ix.schema_version) return ok_status();
  TW_ASSIGN_OR_RETURN(
      int64_t present,
      single_int(conn,
                 "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('causal_bm25_log', "
                 "'causal_bm25_meta', 'causal_bm25_edge_insert', 'causal_bm25_edge_update', "
                 "'causal_bm25_edge_delete', 'causal_bm25_chunk_insert', "
                 "'causal_bm25_chunk_update', 'causal_bm25_chunk_delete')"));
  // Any missing object runs the whole script; IF NOT EXISTS leaves present ones as they are.
  if (present != kLogObjects) {
    TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(conn));
    TW_TRY(conn.exec(kLogSchema));
    TW_TRY(tx.commit());
    // Writes before the triggers existed were never logged.
    ix.built = false;
    // The DDL just committed moved schema_version; keeping the old value would recheck the catalog
    // on the next call.
    TW_ASSIGN_OR_RETURN(version, single_int(conn, "PRAGMA schema_version"));
  }
  ix.log_ready = true;
  ix.schema_version = version;
  return ok_status();
}

Status catch_up(Connection& conn, PostingsIndex& ix) {
  if (!ix.built) return build(conn, ix);
  TW_ASSIGN_OR_RETURN(int64_t pruned, pruned_through(conn));
  // Entries after the cursor may have been deleted by a prune, so folding could miss changes.
  if (ix.cursor < pruned) return build(conn, ix);
  TW_ASSIGN_OR_RETURN(auto log, conn.prepare("SELECT seq, edge_id FROM causal_bm25_log "
                                             "WHERE seq > ?1 ORDER BY seq"));
  log->bind(1, ix.cursor);
  std::vector<int64_t> changed;
  std::unordered_set<int64_t> seen;
  int64_t last = ix.cursor;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, log->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(last, log->get_int64(0));
    TW_ASSIGN_OR_RETURN(int64_t id, log->get_int64(1));
    // Each edge is handled once however many entries name it, in the order first logged.
    if (seen.insert(id).second) changed.push_back(id);
  }
  if (changed.empty()) {
    ix.cursor = last;
    return ok_status();
  }
  // Rebuilds when over 4096 distinct edges and over a quarter of the live slots changed: 5000 of
  // 10000 rebuilds, 3000 of 10000 folds.
  if (changed.size() > 4096 && changed.size() > ix.edge_slot.size() / 4) return build(conn, ix);
  TW_ASSIGN_OR_RETURN(
      auto read,
      conn.prepare("SELECT cf.text, ct.text, ce.task_tag FROM causal_edges ce "
                   "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                   "WHERE ce.id = ?1 AND ce.valid_to IS NULL"));
  // Each changed edge is removed and re-added in a new slot only if still live with both chunks,
  // so an ended or deleted edge stays removed; remove_doc does nothing for an edge not indexed.
  for (int64_t id : changed) {
    ix.remove_doc(id);
    read->reset();
    read->bind(1, id);
    TW_ASSIGN_OR_RETURN(bool row, read->step());
    if (!row) continue;
    TW_ASSIGN_OR_RETURN(auto d, read->get_text(0));
    TW_ASSIGN_OR_RETURN(auto o, read->get_text(1));
    TW_ASSIGN_OR_RETURN(auto tag, read->get_opt_text(2));
    ix.add_doc(id, d, o, tag);
  }
  ix.cursor = last;
  ix.maybe_compact();
  return ok_status();
}

void maybe_prune(Connection& conn, int64_t cursor) {
  auto pruned = pruned_through(conn);
  // Prunes only once the cursor is more than 2 * kLogKeep past the last prune, then keeps kLogKeep
  // entries: pruned 0 and cursor 100001 trim through 50001.
  if (!pruned.ok() || cursor - *pruned <= 2 * kLogKeep) return;
  auto tx = Transaction::begin_immediate(conn);
  if (!tx.ok()) return;
  const int64_t through = cursor - kLogKeep;
  // MAX keeps the recorded point from ever moving back.
  auto mark = conn.prepare(
      "INSERT INTO causal_bm25_meta (name, value) VALUES ('pruned_through', ?1) "
      "ON CONFLICT(name) DO UPDATE SET value = MAX(value, excluded.value)");
  // Any failure returns before commit, so the prune is abandoned.
  if (!mark.ok()) return;
  (*mark)->bind(1, through);
  if (!(*mark)->run().ok()) return;
  auto drop = conn.prepare("DELETE FROM causal_bm25_log WHERE seq <= ?1");
  if (!drop.ok()) return;
  (*drop)->bind(1, through);
  if (!(*drop)->run().ok()) return;
  (void)tx->commit();
}

}  // namespace tarnwick::store::causal_index

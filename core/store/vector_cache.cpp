/*
 * Keeps in-memory copies of the vectors of live facts, of live edges with the fields searches
 * read, and of chunks, kept current through a log that database triggers fill. Each public call
 * takes mu_ and runs in_step on the cache's own connection: an unchanged data_version means the
 * copies are current; otherwise catch_up re-reads only the rows the log names past each copy's
 * cursor, or the copies are dropped and loaded whole on the next read. Writes made through the
 * cache commit in one immediate transaction, then patch the copies directly and move the cursors
 * past their own entries.
 */
#include "core/store/vector_cache.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "core/patterns/tokenizer.hpp"
#include "core/store/facts.hpp"
#include "core/store/polarity.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vectors.hpp"

namespace tarnwick::store {

namespace {

// The eight fact columns, so a vector selected after them is column 8, where the fact readers
// below take the blob.
constexpr std::string_view kFactColumns =
    "f.id, f.key, f.value, f.scope, f.source, f.confidence, f.created_at, f.updated_at";

// Every change to a fact, an edge, a chunk vector or their rows leaves the id in this log
// (kind 0: fact, kind 1: edge, both in `id`; kind 2: chunk, in `chunk`), whoever writes;
// caches follow the log from their cursor.
constexpr std::string_view kLogSchema =
    "CREATE TABLE IF NOT EXISTS vector_cache_log (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  kind INTEGER NOT NULL,\n"
    "  id INTEGER NOT NULL DEFAULT 0,\n"
    "  chunk TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS vector_cache_meta (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  value INTEGER NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_insert AFTER INSERT ON agent_facts\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_update AFTER UPDATE ON agent_facts\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 0, NEW.id WHERE NEW.id IS NOT OLD.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_delete AFTER DELETE ON agent_facts\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_vector_insert\n"
    "  AFTER INSERT ON agent_facts_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, NEW.fact_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_vector_update\n"
    "  AFTER UPDATE ON agent_facts_embeddings\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.fact_id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 0, NEW.fact_id\n"
    "    WHERE NEW.fact_id IS NOT OLD.fact_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_vector_delete\n"
    "  AFTER DELETE ON agent_facts_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.fact_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_insert AFTER INSERT ON causal_edges\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_update\n"
    "  AFTER UPDATE OF id, from_id, to_id, task_tag, valid_to ON causal_edges\n"
    "  WHEN OLD.id IS NOT NEW.id OR OLD.from_id IS NOT NEW.from_id OR OLD.to_id IS NOT NEW.to_id\n"
    "    OR OLD.task_tag IS NOT NEW.task_tag OR OLD.valid_to IS NOT NEW.valid_to\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 1, NEW.id WHERE NEW.id IS NOT OLD.id;\n"
    "END;\n"
    // The edge copies keep whether an outcome counts as negative.
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_polarity_update\n"
    "  AFTER UPDATE OF outcome_polarity ON causal_edges\n"
    "  WHEN OLD.outcome_polarity IS NOT NEW.outcome_polarity\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_delete AFTER DELETE ON causal_edges\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_vector_insert AFTER INSERT ON edge_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, NEW.edge_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_vector_update AFTER UPDATE ON edge_embeddings\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.edge_id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 1, NEW.edge_id\n"
    "    WHERE NEW.edge_id IS NOT OLD.edge_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_vector_delete AFTER DELETE ON edge_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.edge_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_vector_insert\n"
    "  AFTER INSERT ON chunk_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, NEW.chunk_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_vector_update\n"
    "  AFTER UPDATE ON chunk_embeddings\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.chunk_id);\n"
    "  INSERT INTO vector_cache_log (kind, chunk) SELECT 2, NEW.chunk_id\n"
    "    WHERE NEW.chunk_id IS NOT OLD.chunk_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_vector_delete\n"
    "  AFTER DELETE ON chunk_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.chunk_id); END;\n"
    // A chunk row matters only while a vector names it (one key lookup per new chunk).
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_insert AFTER INSERT ON chunks\n"
    "  WHEN EXISTS (SELECT 1 FROM chunk_embeddings WHERE chunk_id = NEW.id)\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_update AFTER UPDATE OF id ON chunks\n"
    "  WHEN OLD.id IS NOT NEW.id\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.id);\n"
    "  INSERT INTO vector_cache_log (kind, chunk) VALUES (2, NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_delete AFTER DELETE ON chunks\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.id); END;\n"
    // Writers bound the log themselves, so it stays small in a store whose caches are no longer
    // read (embeddings switched off, a process that only writes): every 4096th entry drops what
    // lies more than 200,000 entries behind it and records how far the log was cut.
    "CREATE TRIGGER IF NOT EXISTS vector_cache_log_trim AFTER INSERT ON vector_cache_log\n"
    "  WHEN NEW.seq % 4096 = 0\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_meta (name, value) VALUES ('pruned', NEW.seq - 200000)\n"
    "    ON CONFLICT(name) DO UPDATE SET value = MAX(value, excluded.value);\n"
    "  DELETE FROM vector_cache_log WHERE seq <= NEW.seq - 200000;\n"
    "END;\n";
// Compared with the number of names ensure_log finds in sqlite_master, so this count, that name
// list and kLogSchema must change together.
constexpr int64_t kLogObjects = 22;  // two tables and twenty triggers
// Values of the log's kind column as the triggers write them.
constexpr int64_t kFactKind = 0;
constexpr int64_t kEdgeKind = 1;
constexpr int64_t kChunkKind = 2;

// Log entries kept behind the newest; a cache further behind loads its copies again.
constexpr int64_t kLogKeep = 100000;
// Past this many changed rows at once (and a quarter of the copies), loading is cheaper.
constexpr size_t kMaxPatched = 4096;

// Reads the first column of the first row; no row or NULL gives 0, so MAX(seq) of an empty log and
// an absent 'pruned' mark both read as 0.
Result<int64_t> single_int(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row || stmt->is_null(0)) return int64_t{0};
  return stmt->get_int64(0);
}

// Creates the log when any part is missing; false when it cannot (a read-only file).
bool ensure_log(Connection& conn) {
  // Counts which of the log's objects exist by name; a short count means some were never made or
  // went with a rebuilt table.
  auto present = single_int(
      conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('vector_cache_log', "
      "'vector_cache_meta', 'vector_cache_fact_insert', 'vector_cache_fact_update', "
      "'vector_cache_fact_delete', 'vector_cache_fact_vector_insert', "
      "'vector_cache_fact_vector_update', 'vector_cache_fact_vector_delete', "
      "'vector_cache_edge_insert', 'vector_cache_edge_update', 'vector_cache_edge_delete', "
      "'vector_cache_edge_polarity_update', "
      "'vector_cache_edge_vector_insert', 'vector_cache_edge_vector_update', "
      "'vector_cache_edge_vector_delete', 'vector_cache_chunk_vector_insert', "
      "'vector_cache_chunk_vector_update', 'vector_cache_chunk_vector_delete', "
      "'vector_cache_chunk_insert', 'vector_cache_chunk_update', 'vector_cache_chunk_delete', "
      "'vector_cache_log_trim')");
  // A failed read counts as no log, so the cache reloads instead of following changes.
  if (!present.ok()) return false;
  if (*present == kLogObjects) return true;
  auto tx = Transaction::begin_immediate(conn);
  // Every statement uses IF NOT EXISTS, so present objects are kept and only the absent ones made;
  // a failure leaves the guard to roll everything back.
  if (!tx.ok() || !conn.exec(kLogSchema).ok()) return false;
  return tx->commit().ok();
}

// Trims the log once it runs far past the newest entry; best effort.
void maybe_prune(Connection& conn, int64_t head) {
  // The mark is the highest seq already deleted. Trimming starts once the head is more than 2 *
  // kLogKeep past it: mark 0 and head 250,000 trim through 150,000, and the next trim waits until
  // the head passes 350,000.
  auto pruned = single_int(conn, "SELECT value FROM vector_cache_meta WHERE name = 'pruned'");
  if (!pruned.ok() || head - *pruned <= 2 * kLogKeep) return;
  // Any failure below returns with the guard open, so its destructor undoes the mark and the
  // delete together.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx.ok()) return;
  const int64_t through = head - kLogKeep;
  auto mark = conn.prepare(
      "INSERT INTO vector_cache_meta (name, value) VALUES ('pruned', ?1) "
      "ON CONFLICT(name) DO UPDATE SET value = MAX(value, excluded.value)");
  // The mark goes in before the delete and only rises (MAX), so a cache whose cursor is below it
  // treats its entries as lost and reloads.
  if (!mark.ok() || !(*mark)->bind(1, through).run().ok()) return;
  auto drop = conn.prepare("DELETE FROM vector_cache_log WHERE seq <= ?1");
  if (!drop.ok() || !(*drop)->bind(1, through).run().ok()) return;
  (void)tx->commit();
}

// Live facts that have a vector: the inner join drops facts without one and valid_to IS NULL drops
// retired ones. Callers append " AND ..." or an ORDER BY.
const std::string& fact_row_sql() {
  static const std::string s = std::string("SELECT ") + std::string(kFactColumns) +
                               ", e.vector FROM agent_facts f JOIN agent_facts_embeddings e "
                               "ON e.fact_id = f.id WHERE f.valid_to IS NULL";
  return s;
}

// Columns: 0 edge id, 1 vector, 2 task tag, 3 whether both endpoint chunks exist, 4 and 5 their
// texts, 6 polarity. The LEFT JOINs keep edges whose chunks are gone, with NULL texts and column 3
// false.
const std::string& edge_row_sql() {
  static const std::string s =
      "SELECT e.edge_id, e.vector, ce.task_tag, cf.id IS NOT NULL AND ct.id IS NOT NULL, "
      "cf.text, ct.text, ce.outcome_polarity FROM edge_embeddings e "
      "JOIN causal_edges ce ON ce.id = e.edge_id "
      "LEFT JOIN chunks cf ON cf.id = ce.from_id LEFT JOIN chunks ct ON ct.id = ce.to_id "
      "WHERE ce.valid_to IS NULL";
  return s;
}

// NULL reads as an empty string, e.g. the to-chunk text of an edge whose chunk is gone.
std::string text_or_empty(const Statement& stmt, int i) {
  return stmt.column_type(i) == SQLITE_NULL ? std::string() : std::string(stmt.text_view_at(i));
}

// Fills the edge fields the searches read (everything but the vector) from an edge_row_sql row.
Status read_edge_extras(const Statement& stmt, CachedEdge& edge) {
  TW_ASSIGN_OR_RETURN(edge.task_tag, stmt.get_opt_text(2));
  edge.joined = stmt.int64_at(3) != 0;
  TW_ASSIGN_OR_RETURN(auto polarity, stmt.get_opt_text(6));
  // Polarity is judged together with the to-chunk's text, which is empty when that chunk is gone.
  edge.negative = counts_as_negative(polarity, text_or_empty(stmt, 5));
  // An edge lacking an endpoint keeps no terms.
  if (!edge.joined) return ok_status();
  auto terms = tokenizer::entity_terms(text_or_empty(stmt, 4));
  auto more = tokenizer::entity_terms(text_or_empty(stmt, 5));
  terms.insert(terms.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  // Sorted, deduplicated union of both endpoints' entity terms: {b, a} and {a, c} give [a, b, c].
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  edge.terms = std::move(terms);
  return ok_status();
}

}  // namespace

std::shared_ptr<VectorCache> VectorCache::of(const CausalStore& store) {
  // The cache holds the pool weakly, so it goes with the store's last handle.
  return store.pool->companion<VectorCache>(
      [&] { return std::make_shared<VectorCache>(std::weak_ptr<ConnPool>(store.pool)); });
}

// data_version belongs to one connection and changes when another connection commits, so it is
// always read on conn_ and compared with what conn_ last gave; the cache's own writes go through a
// pooled connection and change it too.
Result<int64_t> VectorCache::data_version() {
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare("PRAGMA data_version"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return db_error("data_version returned no row");
  return stmt->get_int64(0);
}

// Without the log the head reads as 0 and cursors carry no meaning; catch_up then refuses.
Result<int64_t> VectorCache::log_head(Connection& conn) {
  if (!logged_) return int64_t{0};
  return single_int(conn, "SELECT MAX(seq) FROM vector_cache_log");
}

// Each copy is rebuilt by its next read; drop_edges also clears the negative subset derived from
// the edges.
void VectorCache::drop_copies() {
  facts_.reset();
  drop_edges();
  chunks_.reset();
}

// Brings the copies to the database's current state: true when the copies held are current, false
// when all were dropped and must be loaded. A data_version error discards the connection, so the
// next call reopens.
Result<bool> VectorCache::in_step() {
  if (!conn_) {
    auto pool = pool_.lock();
    if (!pool) return db_error("the store is closed");
    TW_ASSIGN_OR_RETURN(conn_, open_connection(*pool));
    // Every commit elsewhere empties this connection's page cache before its next read, and
    // emptying costs in proportion to the most pages it ever held. Its reads are one pass over
    // the rows at a load and a few rows at a catch-up, which a small cache serves as well.
    (void)conn_->exec("PRAGMA cache_size=-512");
    // For the same reason it reads without the memory map: after a commit elsewhere a mapped
    // connection unmaps the whole file and faults each page in again, which costs more than
    // reading the few pages of a catch-up.
    (void)conn_->exec("PRAGMA mmap_size=0");
    // logged_ false (a read-only file) makes every later change drop the copies instead of
    // patching them.
    logged_ = ensure_log(*conn_);
    // -1 on failure never equals a real schema_version, so the next change checks the log again.
    schema_ = single_int(*conn_, "PRAGMA schema_version").value_or(-1);
    auto version = data_version();
    if (!version.ok()) {
      conn_.reset();
      return std::move(version).error();
    }
    version_ = *version;
    // Copies built on an earlier connection have no version to compare against on this one.
    drop_copies();
    return false;
  }
  auto version = data_version();
  // A connection that cannot answer is discarded with the copies.
  if (!version.ok()) {
    conn_.reset();
    drop_copies();
    return std::move(version).error();
  }
  // No other connection committed since the last look, so the copies are current.
  if (*version == version_) return true;
  version_ = *version;
  // A schema change may have dropped the triggers (a rebuilt table loses its own).
  auto schema = single_int(*conn_, "PRAGMA schema_version");
  if (!schema.ok() || *schema != schema_) {
    logged_ = ensure_log(*conn_);
    schema_ = single_int(*conn_, "PRAGMA schema_version").value_or(-1);
    // Changes made while triggers were gone never reached the log, so the copies cannot be
    // patched.
    drop_copies();
    return false;
  }
  // A failed or refused catch-up (no log, entries pruned, too many changes) falls back to
  // reloading.
  auto caught = catch_up();
  if (caught.ok() && *caught) return true;
  drop_copies();
  return false;
}

// Applies the log entries past each copy's cursor by re-reading only the rows they name; true when
// every held copy is current, false when the caller must drop them all.
Result<bool> VectorCache::catch_up() {
  if (!logged_) return false;
  if (!facts_ && !edges_ && !chunks_) return true;
  // A deferred transaction reads the mark, the log and the rows from one snapshot, so the head
  // reached matches the rows read.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(
      int64_t pruned,
      single_int(*conn_, "SELECT value FROM vector_cache_meta WHERE name = 'pruned'"));
  // Reading starts at the oldest cursor among held copies; the per-kind checks below skip entries
  // a copy with a newer cursor already applied.
  int64_t from = std::numeric_limits<int64_t>::max();
  if (facts_) from = std::min(from, fact_cursor_);
  if (edges_) from = std::min(from, edge_cursor_);
  if (chunks_) from = std::min(from, chunk_cursor_);
  // Entries at or below the mark are deleted, so a cursor below it has missed changes it cannot
  // recover, e.g. cursor 90,000 against mark 150,000.
  if (from < pruned) return false;
  TW_ASSIGN_OR_RETURN(auto log, conn_->prepare("SELECT seq, kind, id, chunk FROM vector_cache_log "
                                               "WHERE seq > ?1 ORDER BY seq"));
  log->bind(1, from);
  // Maps serve as ordered sets, so an id the log names many times is read once.
  std::map<int64_t, bool> fact_ids;  // ascending, as the snapshots want their changes
  std::map<int64_t, bool> edge_ids;
  std::map<std::string, bool> chunk_ids;
  int64_t head = from;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, log->step());
    if (!row) break;
    head = log->int64_at(0);
    const int64_t kind = log->int64_at(1);
    const int64_t id = log->int64_at(2);
    if (kind == kFactKind && facts_ && head > fact_cursor_) fact_ids.emplace(id, true);
    if (kind == kEdgeKind && edges_ && head > edge_cursor_) edge_ids.emplace(id, true);
    // A chunk entry whose chunk column is NULL names nothing and is skipped.
    if (kind == kChunkKind && chunks_ && head > chunk_cursor_ && !log->is_null(3)) {
      chunk_ids.emplace(std::string(log->text_view_at(3)), true);
    }
  }
  log->reset();
  // Patching costs one row read per id, so past both limits a load is chosen: 5,000 changed of
  // 10,000 held reloads (above 4,096 and 2,500), 5,000 of 40,000 patches (not above 10,000).
  const auto too_many = [](size_t changed, size_t held) {
    return changed > kMaxPatched && changed > held / 4;
  };
  if ((facts_ && too_many(fact_ids.size(), facts_->size())) ||
      (edges_ && too_many(edge_ids.size(), edges_->size())) ||
      (chunks_ && too_many(chunk_ids.size(), chunks_->size()))) {
    return false;
  }

  if (facts_ && !fact_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(fact_row_sql() + " AND f.id = ?1"));
    std::vector<std::pair<int64_t, FactVectorSet::Ptr>> changes;
    for (const auto& [id, unused] : fact_ids) {
      // Reset before each bind so one prepared statement serves every id.
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      // No row means the fact was retired, deleted or lost its vector; a null entry removes it
      // from the copy.
      FactVectorSet::Ptr entry;
      if (row) {
        TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
        TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 8));
        // A blob of bad length leaves the fact out, as a load does.
        if (auto values = decode_vector(blob); values.ok()) {
          entry = std::make_shared<const CachedFact>(
              CachedFact{std::move(fact), CachedVector(id, std::move(*values))});
        }
      }
      // A row without a vector that the copies do not hold changes nothing.
      if (entry || facts_->contains(id)) changes.emplace_back(id, std::move(entry));
    }
    stmt->reset();
    // with yields a new set assigned to facts_, so a reader keeps the set it was handed.
    if (!changes.empty()) facts_ = facts_->with(changes);
  }
  if (edges_ && !edge_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(edge_row_sql() + " AND e.edge_id = ?1"));
    std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>> changes;
    for (const auto& [id, unused] : edge_ids) {
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      EdgeVectorSet::Ptr entry;
      if (row) {
        TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
        if (auto values = decode_vector(blob); values.ok()) {
          auto edge = std::make_shared<CachedEdge>(id, std::move(*values));
          TW_TRY(read_edge_extras(*stmt, *edge));
          entry = std::move(edge);
        }
      }
      // A new edge whose vector is not written yet changes nothing.
      if (entry || edges_->contains(id)) changes.emplace_back(id, std::move(entry));
    }
    stmt->reset();
    // change_edges also keeps the negative subset in step.
    if (!changes.empty()) change_edges(changes);
  }
  if (chunks_ && !chunk_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare("SELECT e.vector FROM chunks c JOIN "
                                                  "chunk_embeddings e ON e.chunk_id = c.id "
                                                  "WHERE c.id = ?1"));
    // A copy of the list is edited, so a reader holding the current chunks_ keeps an unchanged
    // list.
    auto next = std::make_shared<ChunkVectorSet>(*chunks_);
    for (const auto& [id, unused] : chunk_ids) {
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      std::shared_ptr<const CachedChunk> entry;
      if (row) {
        TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 0));
        if (auto values = decode_vector(blob); values.ok()) {
          entry = std::make_shared<const CachedChunk>(
              CachedChunk{id, CachedVector(0, std::move(*values))});
        }
      }
      // The list stays sorted by id, as load_chunks ordered it, so lower_bound gives both the
      // match and the insertion point.
      auto it = std::lower_bound(
          next->begin(), next->end(), id,
          [](const auto& e, const std::string& want) { return e->id < want; });
      const bool present = it != next->end() && (*it)->id == id;
      // A vector replaces or inserts the entry; no vector removes a held entry; no vector and not
      // held changes nothing.
      if (entry && present) {
        *it = std::move(entry);
      } else if (entry) {
        next->insert(it, std::move(entry));
      } else if (present) {
        next->erase(it);
      }
    }
    stmt->reset();
    chunks_ = std::move(next);
  }
  // Each held copy has now applied everything through head; max keeps a cursor already beyond it,
  // as when no entries were read and head stayed at the oldest cursor.
  if (chunks_) chunk_cursor_ = std::max(chunk_cursor_, head);
  if (facts_) fact_cursor_ = std::max(fact_cursor_, head);
  if (edges_) edge_cursor_ = std::max(edge_cursor_, head);
  // Ends the read snapshot; nothing was written.
  tx.rollback();
  // Runs after the read transaction ends, since pruning opens a write transaction on the same
  // connection.
  maybe_prune(*conn_, head);
  return true;
}

namespace {

// Decoded vectors appended to one block; entries are made once the block stops moving.
struct Block {
  // All vectors of one load back to back; spans[i] locates the i-th accepted blob.
  std::vector<float> floats;
  std::vector<std::pair<size_t, size_t>> spans;  // (offset, dim) per kept row

  // Appends the blob's elements; false for a blob of bad length.
  bool add(std::span<const uint8_t> blob) {
    auto values = decode_vector(blob);
    if (!values.ok()) return false;
    // The offset is taken before appending, so it is this vector's first element: after two
    // 384-float vectors the third starts at 768.
    spans.emplace_back(floats.size(), values->size());
    floats.insert(floats.end(), values->begin(), values->end());
    return true;
  }
  // Entries point into the sealed vector through aliasing shared_ptrs, so it is freed only when
  // its last entry goes.
  std::shared_ptr<const std::vector<float>> seal() {
    floats.shrink_to_fit();  // the block lives as long as its entries: no spare room
    return std::make_shared<const std::vector<float>>(std::move(floats));
  }
};

}  // namespace

// Loads every live fact with a vector into one block and records the log head of the same snapshot
// as fact_cursor_, so catch_up resumes right after what the rows show.
Status VectorCache::load_facts() {
  // The rows and the log head come from one snapshot.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(int64_t head, log_head(*conn_));
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(fact_row_sql() + " ORDER BY f.id"));
  Block block;
  std::vector<FactRow> rows;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 8));
    // A blob of bad length leaves the fact out, silently.
    if (block.add(blob)) rows.push_back(std::move(fact));
  }
  stmt->reset();
  tx.rollback();
  auto sealed = block.seal();
  std::vector<FactVectorSet::Ptr> entries;
  entries.reserve(rows.size());
  // rows[i] and block.spans[i] line up because a fact is kept only when its blob was added.
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    const int64_t id = rows[i].id;
    // The aliasing pointer points at this fact's floats while sharing ownership of the whole
    // block.
    entries.push_back(std::make_shared<const CachedFact>(CachedFact{
        std::move(rows[i]),
        CachedVector(id, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim)}));
  }
  facts_ = std::make_shared<const FactVectorSet>(std::move(entries));
  fact_cursor_ = head;
  return ok_status();
}

// As load_facts for edges; a blob of bad length skips the edge before its extras are read.
Status VectorCache::load_edges() {
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(int64_t head, log_head(*conn_));
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(edge_row_sql() + " ORDER BY e.edge_id"));
  Block block;
  std::vector<CachedEdge> edges;  // vectors filled in once the block is sealed
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
    if (!block.add(blob)) continue;
    // Placeholder vector; the real pointer exists only once the block is sealed.
    CachedEdge edge(id, nullptr, 0);
    TW_TRY(read_edge_extras(*stmt, edge));
    edges.push_back(std::move(edge));
  }
  stmt->reset();
  tx.rollback();
  auto sealed = block.seal();
  std::vector<EdgeVectorSet::Ptr> entries;
  entries.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    auto entry = std::make_shared<CachedEdge>(
        edges[i].id, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim);
    entry->joined = edges[i].joined;
    entry->negative = edges[i].negative;
    entry->task_tag = std::move(edges[i].task_tag);
    entry->terms = std::move(edges[i].terms);
    entries.push_back(std::move(entry));
  }
  edges_ = std::make_shared<const EdgeVectorSet>(std::move(entries));
  // The subset was derived from the old edges and is rebuilt lazily from these.
  negative_edges_.reset();
  edge_cursor_ = head;
  return ok_status();
}

// As load_facts for chunks, ordered by id so catch_up can binary-search the list.
Status VectorCache::load_chunks() {
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(int64_t head, log_head(*conn_));
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare("SELECT c.id, e.vector FROM chunks c JOIN "
                                                "chunk_embeddings e ON e.chunk_id = c.id "
                                                "ORDER BY c.id"));
  Block block;
  std::vector<std::string> ids;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(std::string id, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
    if (block.add(blob)) ids.push_back(std::move(id));
  }
  stmt->reset();
  tx.rollback();
  auto sealed = block.seal();
  auto set = std::make_shared<ChunkVectorSet>();
  set->reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    set->push_back(std::make_shared<const CachedChunk>(CachedChunk{
        std::move(ids[i]),
        CachedVector(0, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim)}));
  }
  chunks_ = std::move(set);
  chunk_cursor_ = head;
  return ok_status();
}

// Each getter returns the current copy after in_step, loading it when in_step dropped it or it was
// never loaded; the pointer handed out stays valid after later patches replace the member.
Result<std::shared_ptr<const ChunkVectorSet>> VectorCache::chunks() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!chunks_) TW_TRY(load_chunks());
  return chunks_;
}

Result<std::shared_ptr<const FactVectorSet>> VectorCache::live_facts() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!facts_) TW_TRY(load_facts());
  return facts_;
}

Result<std::shared_ptr<const EdgeVectorSet>> VectorCache::live_edges() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!edges_) TW_TRY(load_edges());
  return edges_;
}

Result<std::shared_ptr<const EdgeVectorSet>> VectorCache::live_negative_edges() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!edges_) TW_TRY(load_edges());
  // Built once from edges_, then kept in step by change_edges until the edges are dropped or
  // reloaded.
  if (!negative_edges_) {
    std::vector<EdgeVectorSet::Ptr> negative;
    for (const auto& e : *edges_) {
      if (e->negative) negative.push_back(e);
    }
    negative_edges_ = std::make_shared<const EdgeVectorSet>(std::move(negative), true);
  }
  return negative_edges_;
}

void VectorCache::drop_edges() {
  edges_.reset();
  negative_edges_.reset();
}

// Applies the changes to edges_ and mirrors them into the negative subset when it exists: a
// negative entry is added or replaced, anything else removed if held, so an edge whose polarity
// stops counting as negative leaves the subset.
void VectorCache::change_edges(const std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>>& changes) {
  edges_ = edges_->with(changes);
  if (!negative_edges_) return;
  std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>> negative;
  for (const auto& [id, entry] : changes) {
    if (entry && entry->negative) {
      negative.emplace_back(id, entry);
    } else if (negative_edges_->contains(id)) {
      negative.emplace_back(id, nullptr);
    }
  }
  if (!negative.empty()) negative_edges_ = negative_edges_->with(negative);
}

// Runs fn on conn. tracked becomes true only when the copies were current beforehand and the write
// committed through own_write, which is when the caller may patch the copies itself; otherwise the
// write runs plain and the copies learn of it from the log.
template <class Fn>
auto VectorCache::with_connection(Connection& conn, bool& tracked, Fn&& fn)
    -> decltype(fn(std::declval<Connection&>())) {
  tracked = false;
  // Without conn_ no copies exist to keep in step.
  if (conn_) {
    auto step = in_step();
    if (step.ok() && *step) {
      auto result = own_write(conn, fn);
      if (result.ok()) {
        tracked = true;
      } else {
        drop_copies();  // what part of the write landed is unknown: read the copies again
      }
      return result;
    }
  }
  return fn(conn);
}

// Runs fn in one immediate transaction and records the log head before and after it.
template <class Fn>
auto VectorCache::own_write(Connection& conn, Fn&& fn)
    -> decltype(fn(std::declval<Connection&>())) {
  // One transaction, so that the log entries between the two heads are this write's alone.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(conn));
  TW_ASSIGN_OR_RETURN(int64_t before, log_head(conn));
  auto result = fn(conn);
  if (!result.ok()) return result;  // rolled back
  TW_ASSIGN_OR_RETURN(int64_t after, log_head(conn));
  // A failed commit returns its error, and with_connection then drops the copies.
  TW_TRY(tx.commit());
  // A copy that had seen everything before the write needs only the patch its caller makes
  // now, not the write's own entries read back at the next catch-up.
  for (int64_t* cursor : {&fact_cursor_, &edge_cursor_, &chunk_cursor_}) {
    // Only a cursor exactly at before moves: with before 500 and after 503 a cursor at 500 becomes
    // 503, while one at 480 stays and catch_up reads 481 to 503, the write's own entries included.
    if (*cursor == before) *cursor = after;
  }
  return result;
}

// Runs the caller's write; when tracked and facts are held, reads the fact's row on the same
// connection and puts an entry with the given vector into the copy, or removes the fact once it is
// no longer live.
Status VectorCache::write_fact_vector(const CausalStore& store, int64_t fact_id,
                                      std::span<const float> vector, const Write& write) {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  bool tracked = false;
  TW_TRY(with_connection(*conn, tracked, write));
  // Untracked writes reach the copies through the log instead.
  if (!tracked || !facts_) return ok_status();
  static const std::string kSql = std::string("SELECT ") + std::string(kFactColumns) +
                                  " FROM agent_facts f WHERE f.id = ?1 AND f.valid_to IS NULL";
  auto stmt = conn->prepare(kSql);
  Result<bool> found = stmt.ok() ? (*stmt)->bind(1, fact_id).step() : Result<bool>(stmt.error());
  // The write has already committed, so a failed read only drops the fact copy for a reload and
  // still reports success.
  if (!found.ok()) {
    facts_.reset();
    return ok_status();
  }
  FactVectorSet::Ptr entry;
  if (*found) {
    auto read = read_fact_row(**stmt);
    if (!read.ok()) {
      facts_.reset();
      return ok_status();
    }
    entry = std::make_shared<const CachedFact>(
        CachedFact{std::move(*read), CachedVector(fact_id, {vector.begin(), vector.end()})});
  }
  (*stmt)->reset();
  // A fact absent from both the database and the copy changes nothing.
  if (entry || facts_->contains(fact_id)) facts_ = facts_->with({{fact_id, std::move(entry)}});
  return ok_status();
}

// As write_fact_vector for an edge; the edge row query also yields the extras, and any read
// failure drops the edges with their negative subset.
Status VectorCache::write_edge_vector(const CausalStore& store, int64_t edge_id,
                                      std::span<const float> vector, const Write& write) {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  bool tracked = false;
  TW_TRY(with_connection(*conn, tracked, write));
  if (!tracked || !edges_) return ok_status();
  auto stmt = conn->prepare(edge_row_sql() + " AND e.edge_id = ?1");
  Result<bool> live = stmt.ok() ? (*stmt)->bind(1, edge_id).step() : Result<bool>(stmt.error());
  if (!live.ok()) {
    drop_edges();
    return ok_status();
  }
  EdgeVectorSet::Ptr entry;
  if (*live) {
    auto edge = std::make_shared<CachedEdge>(edge_id,
                                             std::vector<float>(vector.begin(), vector.end()));
    if (!read_edge_extras(**stmt, *edge).ok()) {
      drop_edges();
      return ok_status();
    }
    entry = std::move(edge);
  }
  (*stmt)->reset();
  if (entry || edges_->contains(edge_id)) change_edges({{edge_id, std::move(entry)}});
  return ok_status();
}

// Runs the retire function and passes its result through; only when the write was tracked, changed
// something and the edge is held does the edge leave the copies.
Result<bool> VectorCache::retire_edge(const CausalStore& store, int64_t edge_id,
                                      const Retire& retire) {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  bool tracked = false;
  TW_ASSIGN_OR_RETURN(bool changed, with_connection(*conn, tracked, retire));
  if (tracked && changed && edges_ && edges_->contains(edge_id)) {
    change_edges({{edge_id, nullptr}});
  }
  return changed;
}

}  // namespace tarnwick::store

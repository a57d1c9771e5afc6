/*
 * Holds the schema as DDL strings: column fragments shared by the full script and the table
 * rebuilds, so a rebuilt table matches a freshly created one, and standalone DDL that individual
 * upgrade steps run. Every statement uses IF NOT EXISTS because schema_script runs on every
 * upgrade, including over a database that already has everything. The column fragments carry
 * neither a CREATE line nor a closing parenthesis; each user wraps them with its own table name
 * and its own trailing columns and constraints, starting with ",\n".
 */
#include "core/migrate/schema.hpp"

namespace tarnwick::migrate {

// The causal edge columns without bias_flag and influenced_by: the full script appends those two,
// and the version-16 rebuild leaves them to steps 17 and 18.
const std::string_view kCausalEdgesColumnsDdl =
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  from_id TEXT NOT NULL,\n"
    "  to_id TEXT NOT NULL,\n"
    "  relation TEXT NOT NULL\n"
    "    CHECK (relation IN ('caused','enabled','prevented','no_effect','co_occurrence')),\n"
    "  confidence REAL NOT NULL DEFAULT 0.5,\n"
    "  discovered_by TEXT NOT NULL DEFAULT 'llm_inferred',\n"
    "  event_time INTEGER NOT NULL,\n"
    "  discovered_at INTEGER NOT NULL,\n"
    "  valid_to INTEGER,\n"
    "  task_tag TEXT,\n"
    "  access_count INTEGER NOT NULL DEFAULT 0,\n"
    "  last_accessed_at INTEGER,\n"
    "  outcome_polarity TEXT\n"
    "    CHECK (outcome_polarity IN ('positive','negative','mixed','neutral')),\n"
    "  superseded_by INTEGER,\n"
    "  context_fingerprint TEXT,\n"
    "  context_text TEXT";

// Identical to the last statement of the full index set, so running both is harmless; step 14 runs
// it alone because context_fingerprint first appears there.
const std::string_view kCausalFingerprintIndexDdl =
    "CREATE INDEX IF NOT EXISTS idx_causal_fingerprint ON causal_edges(context_fingerprint)\n"
    "  WHERE context_fingerprint IS NOT NULL;\n";

const std::string_view kCausalEdgesIndexesDdl =
    "CREATE INDEX IF NOT EXISTS idx_causal_from ON causal_edges(from_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_causal_to ON causal_edges(to_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_causal_task ON causal_edges(task_tag);\n"
    "CREATE INDEX IF NOT EXISTS idx_causal_event_time ON causal_edges(event_time);\n"
    "CREATE INDEX IF NOT EXISTS idx_causal_valid ON causal_edges(valid_to);\n"
    "CREATE INDEX IF NOT EXISTS idx_causal_fingerprint ON causal_edges(context_fingerprint)\n"
    "  WHERE context_fingerprint IS NOT NULL;\n";

// The facts columns as of version 7; the full script appends superseded_by (added by step 12) and
// embedding_model. The scope CHECK accepts the three plain words or a value with a ':' after its
// first character: "project:x" passes (instr is 8), ":x" fails (instr is 1).
const std::string_view kFactsColumnsV7Ddl =
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  key TEXT NOT NULL,\n"
    "  value TEXT NOT NULL,\n"
    "  scope TEXT NOT NULL DEFAULT 'user'\n"
    "    CHECK (scope IN ('user','session','agent') OR instr(scope, ':') > 1),\n"
    "  source TEXT NOT NULL DEFAULT 'agent',\n"
    "  confidence REAL NOT NULL DEFAULT 0.8,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  valid_to INTEGER";

// The (token, chunk_id) primary key keeps a posting unique, which is what lets the version-10
// backfill insert with OR IGNORE; idx_bm25_chunk serves lookups by document.
const std::string_view kBm25IndexDdl =
    "CREATE TABLE IF NOT EXISTS bm25_index (\n"
    "  token TEXT NOT NULL,\n"
    "  chunk_id TEXT NOT NULL,\n"
    "  PRIMARY KEY (token, chunk_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_bm25_chunk ON bm25_index(chunk_id);\n";

// One row per ordered pair of chunks.
const std::string_view kCooccurrenceDdl =
    "CREATE TABLE IF NOT EXISTS cooccurrence_edges (\n"
    "  from_id TEXT NOT NULL REFERENCES chunks(id),\n"
    "  to_id TEXT NOT NULL REFERENCES chunks(id),\n"
    "  weight REAL NOT NULL DEFAULT 0.2,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (from_id, to_id)\n"
    ");\n";

const std::string_view RECALL_AUDIT_DDL =
    "CREATE TABLE IF NOT EXISTS recall_audit (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  query TEXT NOT NULL,\n"
    "  task_tag TEXT,\n"
    "  server TEXT NOT NULL,\n"
    "  mode TEXT NOT NULL,\n"
    "  seeds_json TEXT NOT NULL,\n"
    "  activated_nodes INTEGER NOT NULL,\n"
    "  max_hop INTEGER NOT NULL,\n"
    "  results_json TEXT NOT NULL,\n"
    "  latency_ms REAL NOT NULL,\n"
    "  result_count INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_recall_audit_created ON recall_audit(created_at);\n";

// Each pair of edges forms at most one fork. The partial index holds only unresolved predictions,
// so it stays as small as the open set.
const std::string_view RUNG3_PHASE_A_TABLES_DDL =
    "CREATE TABLE IF NOT EXISTS decision_forks (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  edge_id_a INTEGER NOT NULL,\n"
    "  edge_id_b INTEGER NOT NULL,\n"
    "  discovered_at INTEGER NOT NULL,\n"
    "  UNIQUE (edge_id_a, edge_id_b),\n"
    "  FOREIGN KEY (edge_id_a) REFERENCES causal_edges(id),\n"
    "  FOREIGN KEY (edge_id_b) REFERENCES causal_edges(id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_forks_a ON decision_forks(edge_id_a);\n"
    "CREATE INDEX IF NOT EXISTS idx_forks_b ON decision_forks(edge_id_b);\n"
    "CREATE TABLE IF NOT EXISTS pending_predictions (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  option_a TEXT NOT NULL,\n"
    "  option_b TEXT NOT NULL,\n"
    "  task_tag TEXT,\n"
    "  verdict TEXT NOT NULL CHECK (verdict IN ('prefer_a','prefer_b','no_difference')),\n"
    "  method TEXT NOT NULL,\n"
    "  confidence REAL NOT NULL,\n"
    "  evidence TEXT,\n"
    "  resolved_at INTEGER,\n"
    "  resolved_option TEXT CHECK (resolved_option IS NULL OR resolved_option IN ('a','b')),\n"
    "  actual_polarity TEXT,\n"
    "  correct INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_predictions_pending ON pending_predictions(resolved_at)\n"
    "  WHERE resolved_at IS NULL;\n";

const std::string_view kChunkEmbeddingsDdl =
    "CREATE TABLE IF NOT EXISTS chunk_embeddings (\n"
    "  chunk_id TEXT PRIMARY KEY REFERENCES chunks(id),\n"
    "  model TEXT NOT NULL,\n"
    "  vector BLOB NOT NULL,\n"
    "  created_at INTEGER NOT NULL\n"
    ");\n";

// upgrade_schema runs these only once chunks has text, created_at and sparse_code. The three
// blocks cover characters 1–11, 12–22 and 23–32 (11 + 11 + 10 = 32). Two differing bits touch at
// most two hex digits and so at most two blocks. Example: bits in digits 5 and 30 differ, so
// blocks a and c differ and block b still matches. Only chunks whose text is at least 20
// characters long are indexed.
const std::string_view kChunkLookupIndexesDdl =
       "-- Exact-text reuse looks chunks up by text, oldest first.\n"
       "CREATE INDEX IF NOT EXISTS idx_chunks_text ON chunks(text, created_at);\n"
       "-- Near-duplicate lookup: two codes within 2 bits agree on at least one of three blocks\n"
       "-- of their hex form; codes not in the 32-digit lower-case form are listed apart.\n"
       "CREATE INDEX IF NOT EXISTS idx_chunks_code_a ON chunks(substr(sparse_code, 1, 11))\n"
       "  WHERE sparse_code IS NOT NULL AND length(text) >= 20;\n"
       "CREATE INDEX IF NOT EXISTS idx_chunks_code_b ON chunks(substr(sparse_code, 12, 11))\n"
       "  WHERE sparse_code IS NOT NULL AND length(text) >= 20;\n"
       "CREATE INDEX IF NOT EXISTS idx_chunks_code_c ON chunks(substr(sparse_code, 23, 10))\n"
       "  WHERE sparse_code IS NOT NULL AND length(text) >= 20;\n"
       "CREATE INDEX IF NOT EXISTS idx_chunks_code_odd ON chunks(id)\n"
       "  WHERE sparse_code IS NOT NULL AND length(text) >= 20\n"
       "    AND (length(sparse_code) <> 32 OR sparse_code GLOB '*[^0-9a-f]*');\n";

// upgrade_schema runs this only once causal_edges has from_id, valid_to and outcome_polarity.
// Every column the lookup reads is in the index, which is why the rows themselves are not visited;
// only live edges with a NULL or negative polarity are indexed.
const std::string_view kCausalOpenFailuresIndexDdl =
    "-- A decision's live edges that may still be failures, by polarity and then id: a positive\n"
    "-- write reads the stored failures and, of the others, only those past what an earlier write\n"
    "-- already read, without visiting the rows themselves.\n"
    "CREATE INDEX IF NOT EXISTS idx_causal_open_failures\n"
    "  ON causal_edges(from_id, outcome_polarity, id, to_id, valid_to)\n"
    "  WHERE valid_to IS NULL AND (outcome_polarity IS NULL OR outcome_polarity = 'negative');\n";

namespace {

// Assembles the full schema by placing the shared fragments between table-specific text; each
// fragment's edges match the commas and parentheses written around it.
std::string build_schema_script() {
  std::string s;
  s += "-- Text nodes: decision and outcome chunks, distilled items, imported chunks.\n"
       "CREATE TABLE IF NOT EXISTS chunks (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  text TEXT NOT NULL,\n"
       "  created_at INTEGER NOT NULL,\n"
       "  q_value REAL NOT NULL DEFAULT 0.5,\n"
       "  sparse_code TEXT\n"
       ");\n"
       "\n"
       "-- Raw conversation turns, for audit and replay; never searched by keyword.\n"
       "CREATE TABLE IF NOT EXISTS session_logs (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  session_id INTEGER NOT NULL,\n"
       "  turn_index INTEGER NOT NULL,\n"
       "  speaker TEXT NOT NULL,\n"
       "  text TEXT NOT NULL,\n"
       "  event_time INTEGER NOT NULL,\n"
       "  task_tag TEXT,\n"
       "  embedding BLOB,\n"
       "  distilled_at INTEGER\n"
       ");\n"
       "CREATE INDEX IF NOT EXISTS idx_session_logs_session ON session_logs(session_id);\n"
       "CREATE INDEX IF NOT EXISTS idx_session_logs_task ON session_logs(task_tag);\n"
       "CREATE INDEX IF NOT EXISTS idx_session_logs_distilled ON session_logs(distilled_at);\n"
       "\n"
       "-- Decision -> outcome edges; soft-invalidated through valid_to, never deleted.\n"
       "CREATE TABLE IF NOT EXISTS causal_edges (\n";
  s += kCausalEdgesColumnsDdl;
  s += ",\n"
       "  bias_flag TEXT,\n"
       "  influenced_by TEXT,\n"
       "  FOREIGN KEY (from_id) REFERENCES chunks(id),\n"
       "  FOREIGN KEY (to_id) REFERENCES chunks(id)\n"
       ");\n";
  s += kCausalEdgesIndexesDdl;
  s += "\n"
       "-- Decision -> decision pattern edges across tasks.\n"
       "CREATE TABLE IF NOT EXISTS meta_causal_edges (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  from_id TEXT NOT NULL,\n"
       "  to_id TEXT NOT NULL,\n"
       "  relation TEXT NOT NULL\n"
       "    CHECK (relation IN ('similar_to','repeated','contradicts','refines')),\n"
       "  pattern TEXT,\n"
       "  confidence REAL NOT NULL DEFAULT 0.5,\n"
       "  discovered_at INTEGER NOT NULL,\n"
       "  valid_from INTEGER,\n"
       "  valid_to INTEGER,\n"
       "  strata_count INTEGER,\n"
       "  strata TEXT,\n"
       "  confounded INTEGER,\n"
       "  simpson INTEGER\n"
       ");\n"
       "CREATE INDEX IF NOT EXISTS idx_meta_from ON meta_causal_edges(from_id);\n"
       "CREATE INDEX IF NOT EXISTS idx_meta_to ON meta_causal_edges(to_id);\n"
       "CREATE INDEX IF NOT EXISTS idx_meta_valid ON meta_causal_edges(valid_to);\n"
       "\n"
       "-- One vector per causal edge.\n"
       "CREATE TABLE IF NOT EXISTS edge_embeddings (\n"
       "  edge_id INTEGER PRIMARY KEY REFERENCES causal_edges(id),\n"
       "  model TEXT NOT NULL,\n"
       "  vector BLOB NOT NULL,\n"
       "  created_at INTEGER NOT NULL\n"
       ");\n"
       "\n"
       "-- One vector per chunk, kept apart from the causal layer's vectors.\n";
  s += kChunkEmbeddingsDdl;
  s += "\n"
       "-- Flat facts; one row per (key, value, scope).\n"
       "CREATE TABLE IF NOT EXISTS agent_facts (\n";
  s += kFactsColumnsV7Ddl;
  s += ",\n"
       "  superseded_by INTEGER,\n"
       "  embedding_model TEXT,\n"
       "  UNIQUE (key, value, scope)\n"
       ");\n"
       "CREATE INDEX IF NOT EXISTS idx_facts_key ON agent_facts(key);\n"
       "CREATE INDEX IF NOT EXISTS idx_facts_scope ON agent_facts(scope);\n"
       "CREATE INDEX IF NOT EXISTS idx_facts_valid ON agent_facts(valid_to);\n"
       "\n"
       "-- One vector per fact.\n"
       "CREATE TABLE IF NOT EXISTS agent_facts_embeddings (\n"
       "  fact_id INTEGER PRIMARY KEY REFERENCES agent_facts(id),\n"
       "  model TEXT NOT NULL,\n"
       "  vector BLOB NOT NULL,\n"
       "  created_at INTEGER NOT NULL\n"
       ");\n"
       "\n"
       "-- Token postings of chunks and facts (\"fact:<id>\").\n";
  s += kBm25IndexDdl;
  s += "\n-- Chunks activated together in one retrieval.\n";
  s += kCooccurrenceDdl;
  s += "\n-- One row per unified recall.\n";
  s += RECALL_AUDIT_DDL;
  s += "\n-- Decisions made in the same context, and the prediction ledger.\n";
  s += RUNG3_PHASE_A_TABLES_DDL;
  return s;
}

}  // namespace

const std::string& schema_script() {
  // Built on first call; a function-local static is initialised once even with concurrent callers.
  // It is allocated with new and never deleted, so the returned reference stays valid during
  // static destruction.
  static const std::string* script = new std::string(build_schema_script());
  return *script;
}

}  // namespace tarnwick::migrate

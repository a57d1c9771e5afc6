/*
 * Runs the lexical edge searches. BM25 hits are stripped of their scores. The keyword listing
 * builds one SQL statement over live edges, which a JSON list of candidate edge ids from the
 * store's chunk text copy can narrow. Each search passes the ids it returns to store.note_access.
 * The keyword listing reads the candidates and the rows on one pooled connection inside one
 * deferred transaction, so both see the same snapshot.
 */
#include "core/retrieval/edge_search.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/store/causal_bm25.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/text_scan.hpp"
#include "core/store/transaction.hpp"
#include "core/util/log.hpp"

namespace tarnwick::retrieval {

namespace {

std::vector<int64_t> ids_of(const std::vector<store::EdgeRow>& edges) {
  std::vector<int64_t> ids;
  ids.reserve(edges.size());
  for (const auto& e : edges) ids.push_back(e.id);
  return ids;
}

// Past this share of all chunks the candidate list costs more than the scan it would save.
constexpr size_t kCandidateShareDivisor = 4;

// The ids of the edges whose cause or effect text holds the pattern's longest ASCII run, as a
// JSON array in ascending order: a superset of the edges the LIKE test keeps. None when the
// pattern has no such run, is longer than LIKE accepts, the text copy is unavailable, or the run
// is so common that scanning every edge is cheaper.
std::optional<std::string> candidate_edges(const store::CausalStore& store, store::Connection& conn,
                                           std::string_view pattern) {
  // This is SQLite's LIKE pattern length limit on this connection. A negative reading counts as 0,
  // which makes every pattern too long and falls back to the scan.
  const int max_pattern = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (pattern.size() > static_cast<size_t>(std::max(max_pattern, 0))) return std::nullopt;
  const std::string literal = store::like_literal_ascii(pattern);
  // With no literal to look up there is nothing to narrow, and the caller scans every edge.
  if (literal.empty()) return std::nullopt;
  auto matches = store::chunks_containing(store, conn, literal);
  if (!matches.ok()) {
    log::warn("tarnwick::retrieval", "chunk text copy unavailable; scanning",
              {{"error", matches.error().to_string()}});
    return std::nullopt;
  }
  // Integer division: with 1000 chunks the cut is 250, so 251 matching chunks fall back to the
  // scan. With fewer than 4 chunks the cut is 0, and any match falls back.
  if (matches->rowids.size() > matches->chunk_count / kCandidateShareDivisor) return std::nullopt;
  // UNION merges the cause-side and effect-side lists and keeps one id for an edge whose two ends
  // both match. ?1 appears twice, so one bind serves both.
  auto stmt = conn.prepare(
      "SELECT ce.id FROM chunks c JOIN causal_edges ce ON ce.from_id = c.id "
      "WHERE c.rowid IN (SELECT value FROM json_each(?1)) "
      "UNION SELECT ce.id FROM chunks c JOIN causal_edges ce ON ce.to_id = c.id "
      "WHERE c.rowid IN (SELECT value FROM json_each(?1))");
  // Any failure here only loses the narrowing: nullopt makes the caller scan every edge, which
  // gives the same answer.
  if (!stmt.ok()) return std::nullopt;
  (*stmt)->bind(1, nlohmann::json(matches->rowids).dump());
  std::vector<int64_t> ids;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    auto id = (*stmt)->get_int64(0);
    if (!id.ok()) return std::nullopt;
    ids.push_back(*id);
  }
  (*stmt)->reset();
  // UNION promises no order, so the ids are sorted to give the ascending list the function
  // returns.
  std::sort(ids.begin(), ids.end());
  return nlohmann::json(ids).dump();
}

}  // namespace

Result<std::vector<store::EdgeRow>> bm25_edge_search(const store::CausalStore& store,
                                                     std::optional<std::string_view> task_tag,
                                                     std::string_view query, size_t limit) {
  TW_ASSIGN_OR_RETURN(auto hits, store::search_causal_bm25(store, task_tag, query, limit));
  std::vector<store::EdgeRow> edges;
  edges.reserve(hits.size());
  for (auto& h : hits) edges.push_back(std::move(h.edge));
  // Only the returned edges are queued for their access-count bump, after their scores are
  // dropped.
  store.note_access(ids_of(edges));
  return edges;
}

Result<std::vector<store::EdgeRow>> bm25_edge_search(const store::CausalStore& store,
                                                     std::optional<std::string_view> task_tag,
                                                     const std::vector<std::string>& query_tokens,
                                                     size_t limit) {
  TW_ASSIGN_OR_RETURN(auto hits, store::search_causal_bm25(store, task_tag, query_tokens, limit));
  std::vector<store::EdgeRow> edges;
  edges.reserve(hits.size());
  for (auto& h : hits) edges.push_back(std::move(h.edge));
  store.note_access(ids_of(edges));
  return edges;
}

Result<std::vector<store::EdgeRow>> keyword_edge_search(const store::CausalStore& store,
                                                        std::optional<std::string_view> task_tag,
                                                        std::optional<std::string_view> keyword,
                                                        bool use_copy) {
  // Built once per process: the shared column list and joins, restricted to live edges (valid_to
  // IS NULL).
  static const std::string kBase =
      fmt::format("SELECT {}{}WHERE ce.valid_to IS NULL", store::EDGE_COLUMNS, store::EDGE_FROM);
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // One read snapshot for the candidate listing and the rows.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(*conn));
  // The keyword "retry" becomes "%retry%". The same string feeds the candidate lookup and both
  // LIKE binds.
  const std::string pattern = keyword ? fmt::format("%{}%", *keyword) : std::string();
  // Without a keyword there is nothing to narrow, and every live edge is listed.
  const std::optional<std::string> candidates =
      keyword && use_copy ? candidate_edges(store, *conn, pattern) : std::nullopt;

  std::string sql = kBase;
  // Clauses are appended in the same order as the binds below; a clause added out of that order
  // would bind values to the wrong parameters. An empty candidate array yields no rows, as the
  // scan would when no edge text holds the run.
  if (candidates) sql += " AND ce.id IN (SELECT value FROM json_each(?))";
  if (task_tag) sql += " AND ce.task_tag = ?";
  if (keyword) sql += " AND (cf.text LIKE ? OR ct.text LIKE ?)";
  sql += " ORDER BY ce.confidence DESC";

  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql));
  int p = 1;
  if (candidates) stmt->bind(p++, *candidates);
  if (task_tag) stmt->bind(p++, *task_tag);
  if (keyword) {
    stmt->bind(p++, pattern);
    stmt->bind(p++, pattern);
  }
  std::vector<store::EdgeRow> edges;
  for (;;) {
    auto row = stmt->step();
    // A step or row-decoding failure aborts the listing with query_failed; no partial list is
    // returned.
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) break;
    auto edge = store::read_edge_row(*stmt);
    if (!edge.ok()) return store::query_failed(edge.error());
    edges.push_back(std::move(*edge));
  }
  stmt->reset();
  store.note_access(ids_of(edges));
  return edges;
}

}  // namespace tarnwick::retrieval

/*
 * Ranks live causal edges against query tokens by BM25 over each edge's decision and outcome text,
 * answering from a per-store postings index when it can and by scanning otherwise. The token table
 * bm25_index gives the chunks a query names; with between kMinNarrowChunks and kMaxNarrowChunks of
 * them, both paths look only at edges touching those chunks. The shared PostingsIndex carries
 * `mu`, `built`, `ready` and `cursor`: `ready` is read without the lock, the rest under it, and
 * each catch-up runs under `mu`, after ensure_log, inside a read transaction. A failed catch-up
 * clears `built`, and outside the warm-up `ready` too; errors and absent answers from the index
 * path fall back to the scan, and maybe_prune runs after the snapshot ends with the cursor the
 * ranking used.
 */
#include "core/store/causal_bm25.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/bm25/bm25.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/bound_lists.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/causal_bm25_rank.hpp"
#include "core/store/causal_postings.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/in_list.hpp"
#include "core/store/transaction.hpp"

namespace tarnwick::store {

namespace {

using retrieval::EdgeHit;
using causal_index::catch_up;
using causal_index::doc_text;
using causal_index::ensure_log;
using causal_index::index_for;
using causal_index::maybe_prune;
using causal_index::rank;
using causal_index::PostingsIndex;
using causal_index::Ranked;
using causal_index::Ranker;

// The token index narrows the candidates only between these chunk counts.
constexpr size_t kMinNarrowChunks = 3;
// Also bounds the narrowed statement's parameters: each chunk is bound twice, so at most 1800
// chunk values plus the tag.
constexpr size_t kMaxNarrowChunks = 900;

// Built once, on first use, and shared by every call; it selects the live edges, and callers
// append further AND terms.
const std::string& edge_select() {
  static const std::string s =
      fmt::format("SELECT {}{}WHERE ce.valid_to IS NULL", EDGE_COLUMNS, EDGE_FROM);
  return s;
}

// Each step or row-read error is reported through query_failed; rows come back in the statement's
// order.
Result<std::vector<EdgeRow>> collect_rows(Statement& stmt) {
  std::vector<EdgeRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more.ok()) return query_failed(more.error());
    if (!*more) return rows;
    auto edge = read_edge_row(stmt);
    if (!edge.ok()) return query_failed(edge.error());
    rows.push_back(std::move(*edge));
  }
}

// Distinct non-fact chunk ids posted under any of the tokens; stops once more than
// kMaxNarrowChunks are known, since past that the count no longer matters.
Result<std::vector<std::string>> candidate_chunks(Connection& conn,
                                                  const std::vector<std::string>& tokens) {
  // Repeated query tokens are looked up once.
  const auto distinct = retrieval::distinct_in_order<std::string>(tokens);
  std::vector<std::string> chunks;
  std::unordered_set<std::string> seen;
  // Token by token, so a long query stops reading as soon as it is past narrowing.
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT chunk_id FROM bm25_index WHERE token = ?1 "
                                              "AND chunk_id NOT LIKE 'fact:%'"));
  for (const auto& token : distinct) {
    stmt->reset();
    stmt->bind(1, token);
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return index_query_failed(more.error());
      if (!*more) break;
      auto id = stmt->get_text(0);
      if (!id.ok()) return index_query_failed(id.error());
      if (seen.insert(*id).second) chunks.push_back(std::move(*id));
      // Stopping at 901 chunks is enough: narrows(901) is false, so the caller treats this as any
      // wider set and does not narrow.
      if (chunks.size() > kMaxNarrowChunks) {
        // Reset before the early return, as after the loop, since the statement is still
        // mid-result here.
        stmt->reset();
        return chunks;
      }
    }
  }
  stmt->reset();
  return chunks;
}

// Outside the range, zero candidates included, no chunk filter is added and every live edge (of
// the tag, if given) is a candidate; a query whose tokens name 2 chunks is not narrowed.
bool narrows(size_t chunk_count) {
  return chunk_count >= kMinNarrowChunks && chunk_count <= kMaxNarrowChunks;
}

// The candidate statement over `select` (the edge columns, or the id alone) for narrowed chunks.
std::string narrowed_sql(std::string_view select, size_t chunk_count, bool tagged,
                         bool ordered) {
  // Parameters follow the order bind_candidates binds them: the chunk list for from_id, the same
  // list again for to_id, then the tag. With 3 chunks that is parameters 1 to 3, 4 to 6 and the
  // tag at 7; unnarrowed, the tag is parameter 1. Only the scan asks for id order.
  std::string sql(select);
  if (narrows(chunk_count)) {
    const std::string marks = placeholder_list(chunk_count);
    // The same set as "from_id IN (…) OR to_id IN (…)", found through both end indexes.
    sql += fmt::format(
        " AND ce.id IN (SELECT id FROM causal_edges WHERE from_id IN ({0}) "
        "UNION SELECT id FROM causal_edges WHERE to_id IN ({0}))",
        marks);
  }
  if (tagged) sql += " AND ce.task_tag = ?";
  if (ordered) sql += " ORDER BY ce.id";
  return sql;
}

// Uses the same narrows() test as narrowed_sql, so placeholders and bindings agree for the same
// chunk list.
void bind_candidates(Statement& stmt, const std::vector<std::string>& chunks,
                     std::optional<std::string_view> task_tag) {
  int p = 1;
  if (narrows(chunks.size())) {
    for (const auto& c : chunks) stmt.bind(p++, c);
    for (const auto& c : chunks) stmt.bind(p++, c);
  }
  if (task_tag) stmt.bind(p, *task_tag);
}

// The plain algorithm over rows already read: one BM25 document per edge.
std::vector<EdgeHit> score_rows(std::vector<EdgeRow> rows, const std::vector<std::string>& tokens,
                                size_t limit) {
  // A fresh index over just these rows, so document frequencies and the average length come from
  // the candidates alone, not the whole store.
  bm25::Bm25Index index;
  uint64_t total = 0;
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto doc_tokens = tokenizer::tokenize(doc_text(rows[i].decision, rows[i].outcome), true);
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& t : doc_tokens) tf[t] += 1;
    // Each document adds one to a token's document frequency however often it holds the token.
    for (const auto& [t, n] : tf) index.doc_freqs[t] += 1;
    index.documents.push_back(std::move(tf));
    // The edge id in decimal is the document id, which `position` maps back to the row so each hit
    // takes its row by move.
    index.doc_ids.push_back(std::to_string(rows[i].id));
    index.doc_lengths.push_back(doc_tokens.size());
    total += doc_tokens.size();
    position.emplace(index.doc_ids.back(), i);
  }
  // No rows gives an average length of 0 instead of a division by zero.
  index.avg_doc_len =
      rows.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(rows.size());
  std::vector<EdgeHit> hits;
  for (const auto& h : bm25::score(index, tokens, limit)) {
    hits.push_back(EdgeHit{std::move(rows[position.at(h.doc_id)]), h.score});
  }
  return hits;
}

Result<std::vector<EdgeHit>> keyword_listing(const CausalStore& store,
                                             std::optional<std::string_view> task_tag,
                                             size_t limit) {
  // An empty token list gets no BM25 ranking: the keyword search's edges, in its order, cut to
  // `limit`, each scored 0.
  TW_ASSIGN_OR_RETURN(auto edges, retrieval::keyword_edge_search(store, task_tag, std::nullopt));
  std::vector<EdgeHit> hits;
  for (size_t i = 0; i < edges.size() && i < limit; ++i) {
    hits.push_back(EdgeHit{std::move(edges[i]), 0.0});
  }
  return hits;
}

Result<std::vector<EdgeHit>> scan_with(Connection& conn, std::optional<std::string_view> task_tag,
                                       const std::vector<std::string>& tokens,
                                       const std::vector<std::string>& chunks, size_t limit) {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare(narrowed_sql(edge_select(), chunks.size(), task_tag.has_value(),
                                                true)));
  bind_candidates(*stmt, chunks, task_tag);
  TW_ASSIGN_OR_RETURN(auto rows, collect_rows(*stmt));
  return score_rows(std::move(rows), tokens, limit);
}

// The edge rows of the ranked ids, in rank order; absent when one of them is no longer live.
Result<std::optional<std::vector<EdgeHit>>> fetch_ranked(Connection& conn,
                                                         const std::vector<Ranked>& ranked) {
  std::vector<int64_t> ids;
  ids.reserve(ranked.size());
  for (const auto& r : ranked) ids.push_back(r.edge_id);
  std::unordered_map<int64_t, EdgeRow> rows;
  // Ids are queried in pieces that fit the connection's bound-value budget, one IN statement per
  // piece.
  for (auto piece : retrieval::pieces_of<int64_t>(ids, retrieval::bound_value_budget(conn, 0))) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(fmt::format("{} AND ce.id IN ({})", edge_select(),
                                                            placeholder_list(piece.size()))));
    int p = 1;
    for (int64_t id : piece) stmt->bind(p++, id);
    TW_ASSIGN_OR_RETURN(auto got, collect_rows(*stmt));
    for (auto& row : got) rows.emplace(row.id, std::move(row));
  }
  std::vector<EdgeHit> hits;
  hits.reserve(ranked.size());
  for (const auto& r : ranked) {
    auto it = rows.find(r.edge_id);
    // An id missing from the rows is an edge no longer live in this snapshot, so the whole ranking
    // is dropped rather than returned with a gap.
    if (it == rows.end()) return std::optional<std::vector<EdgeHit>>();
    hits.push_back(EdgeHit{std::move(it->second), r.score});
  }
  return std::optional<std::vector<EdgeHit>>(std::move(hits));
}

Result<std::vector<int64_t>> narrowed_ids(Connection& conn,
                                          std::optional<std::string_view> task_tag,
                                          const std::vector<std::string>& chunks) {
  // The same live filter as edge_select but the id alone, since the ranker needs only the
  // membership set; no order is asked.
  static const std::string kSelect =
      fmt::format("SELECT ce.id{}WHERE ce.valid_to IS NULL", EDGE_FROM);
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(narrowed_sql(kSelect, chunks.size(),
                                                           task_tag.has_value(), false)));
  bind_candidates(*stmt, chunks, task_tag);
  std::vector<int64_t> ids;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return query_failed(more.error());
    if (!*more) return ids;
    ids.push_back(stmt->int64_at(0));
  }
}

// The index answer, or absent when the index cannot give one (the caller then scans).
Result<std::optional<std::vector<EdgeHit>>> search_indexed(
    Connection& conn, PostingsIndex& ix, std::optional<std::string_view> task_tag,
    const std::vector<std::string>& tokens, const std::vector<std::string>& chunks, size_t limit,
    int64_t& cursor_after) {
  using Answer = std::optional<std::vector<EdgeHit>>;
  // Computed before taking `mu`, so the candidate query never runs under the lock; absent when not
  // narrowed, and the ranker then covers the whole index.
  std::optional<std::vector<int64_t>> members;
  if (narrows(chunks.size())) {
    TW_ASSIGN_OR_RETURN(auto ids, narrowed_ids(conn, task_tag, chunks));
    members = std::move(ids);
  }
  std::optional<std::vector<Ranked>> ranked;
  {
    std::unique_lock lock(ix.mu, std::defer_lock);
    // A narrowed query reads few edges; it neither pays for a first build nor waits for one
    // running on another thread (the prewarm's).
    if (members && !ix.ready.load()) {
      // A failed try-lock means another thread holds `mu`, so the caller scans instead of waiting.
      if (!lock.try_lock()) return Answer();
    } else {
      lock.lock();
    }
    // Only a wide query goes on to catch_up while the index is unbuilt.
    if (!ix.built && members) return Answer();
    if (auto caught = catch_up(conn, ix); !caught.ok()) {
      // Clearing both flags sends later narrowed queries to the try-lock path and sends pair
      // searches to single searches until the index is caught up again.
      ix.built = false;
      ix.ready.store(false);
      return Answer();
    }
    ranked = rank(ix, tokens, task_tag, members ? &*members : nullptr, limit);
    // Read under the lock so maybe_prune later gets the position this ranking was caught up to.
    cursor_after = ix.cursor;
  }
  // rank may give no answer; the caller then scans.
  if (!ranked) return Answer();
  return fetch_ranked(conn, *ranked);
}

}  // namespace

Result<std::vector<EdgeHit>> search_causal_bm25_scan(const CausalStore& store,
                                                     std::optional<std::string_view> task_tag,
                                                     std::string_view query, size_t limit) {
  // No index and no explicit transaction: the candidate lookup and the scan run as separate
  // statements on one connection.
  const auto tokens = tokenizer::tokenize(query, true);
  if (tokens.empty()) return keyword_listing(store, task_tag, limit);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto chunks, candidate_chunks(*conn, tokens));
  return scan_with(*conn, task_tag, tokens, chunks, limit);
}

Result<std::vector<EdgeHit>> search_causal_bm25(const CausalStore& store,
                                                std::optional<std::string_view> task_tag,
                                                std::string_view query, size_t limit) {
  return search_causal_bm25(store, task_tag, tokenizer::tokenize(query, true), limit);
}

Result<std::vector<EdgeHit>> search_causal_bm25(const CausalStore& store,
                                                std::optional<std::string_view> task_tag,
                                                const std::vector<std::string>& tokens,
                                                size_t limit) {
  if (tokens.empty()) return keyword_listing(store, task_tag, limit);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));

  const auto ix = index_for(store);
  // Records whether ensure_log succeeded; without it the search skips the index and scans.
  bool log_ready = false;
  bool busy = false;  // a first build holds the index: only a wide query waits for it
  const auto check_log = [&] {
    std::lock_guard lock(ix->mu);
    log_ready = ensure_log(*conn, *ix).ok();
  };
  // With the index ready this blocks on `mu`; before that only a try-lock is taken, and a held
  // lock marks the index busy.
  if (ix->ready.load()) {
    check_log();
  } else {
    std::unique_lock lock(ix->mu, std::try_to_lock);
    if (lock.owns_lock()) {
      log_ready = ensure_log(*conn, *ix).ok();
    } else {
      busy = true;
    }
  }

  if (busy) {
    // A narrowed query scans its few edges at once; a wide one waits for the build.
    {
      // Its own snapshot, ended before check_log blocks on `mu`, so no read transaction stays open
      // while waiting for the build.
      TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
      TW_ASSIGN_OR_RETURN(auto chunks, candidate_chunks(*conn, tokens));
      if (narrows(chunks.size())) {
        auto scanned = scan_with(*conn, task_tag, tokens, chunks, limit);
        tx.rollback();
        return scanned;
      }
      tx.rollback();
    }
    // Waits for the build to release `mu`, then checks the log as for a ready index.
    check_log();
  }

  // One read snapshot for the candidate lookup, the index catch-up and the rows.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  // Looked up again in the new snapshot, even after the busy path, so candidates, catch-up and
  // rows agree.
  TW_ASSIGN_OR_RETURN(auto chunks, candidate_chunks(*conn, tokens));
  int64_t cursor = 0;
  if (log_ready) {
    auto indexed = search_indexed(*conn, *ix, task_tag, tokens, chunks, limit, cursor);
    // An error or absent answer from the index path is not returned: the search scans instead,
    // within the same snapshot.
    if (indexed.ok() && indexed->has_value()) {
      tx.rollback();
      // Pruning comes after the snapshot ends and takes the cursor the ranking was caught up to.
      maybe_prune(*conn, cursor);
      return std::move(**indexed);
    }
  }
  auto scanned = scan_with(*conn, task_tag, tokens, chunks, limit);
  tx.rollback();
  return scanned;
}

std::pair<Result<std::vector<EdgeHit>>, Result<std::vector<EdgeHit>>> search_causal_bm25_pair(
    const CausalStore& store, std::optional<std::string_view> task_tag,
    const std::vector<std::string>& tokens_a, const std::vector<std::string>& tokens_b,
    size_t limit) {
  using Hits = std::vector<EdgeHit>;
  // The fallback: two independent searches, each with its own connection, snapshot and fallbacks.
  const auto singly = [&] {
    auto a = search_causal_bm25(store, task_tag, tokens_a, limit);
    auto b = search_causal_bm25(store, task_tag, tokens_b, limit);
    return std::pair<Result<Hits>, Result<Hits>>(std::move(a), std::move(b));
  };
  const auto ix = index_for(store);
  // Both token lists must be non-empty and the index ready; otherwise the joint path is not tried.
  if (tokens_a.empty() || tokens_b.empty() || !ix->ready.load()) return singly();
  // Absent whenever the two cannot be ranked together; each is then searched on its own.
  const auto together = [&]() -> Result<std::optional<std::pair<Hits, Hits>>> {
    using Answer = std::optional<std::pair<Hits, Hits>>;
    TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
    {
      std::lock_guard lock(ix->mu);
      if (!ensure_log(*conn, *ix).ok()) return Answer();
    }
    TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
    TW_ASSIGN_OR_RETURN(auto chunks_a, candidate_chunks(*conn, tokens_a));
    TW_ASSIGN_OR_RETURN(auto chunks_b, candidate_chunks(*conn, tokens_b));
    // Joint ranking covers the whole index with no member filter, so a narrowed query on either
    // side goes the single way.
    if (narrows(chunks_a.size()) || narrows(chunks_b.size())) return Answer();
    std::vector<std::vector<Ranked>> ranked;
    int64_t cursor = 0;
    {
      std::lock_guard lock(ix->mu);
      // Unlike a single wide search, the pair never goes on to catch_up with an unbuilt index; it
      // only catches up a built one.
      if (!ix->built) return Answer();
      if (auto caught = catch_up(*conn, *ix); !caught.ok()) {
        ix->built = false;
        ix->ready.store(false);
        return Answer();
      }
      Ranker ranker(*ix, task_tag, nullptr);
      // One ranker for both lists under one lock and snapshot; ranked[0] answers tokens_a and
      // ranked[1] tokens_b.
      ranked = ranker.rank({&tokens_a, &tokens_b}, limit);
      cursor = ix->cursor;
    }
    TW_ASSIGN_OR_RETURN(auto hits_a, fetch_ranked(*conn, ranked[0]));
    if (!hits_a) return Answer();
    TW_ASSIGN_OR_RETURN(auto hits_b, fetch_ranked(*conn, ranked[1]));
    if (!hits_b) return Answer();
    tx.rollback();
    maybe_prune(*conn, cursor);
    return Answer(std::pair<Hits, Hits>(std::move(*hits_a), std::move(*hits_b)));
  };
  auto got = together();
  // Any error or absent answer from the joint path is replaced by two single searches.
  if (!got.ok() || !got->has_value()) return singly();
  return {std::move((*got)->first), std::move((*got)->second)};
}

Status warm_causal_bm25_index(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  const auto ix = index_for(store);
  // Holds `mu` for the whole catch-up, so searches started meanwhile find the index busy: narrowed
  // ones scan and wide ones wait.
  std::lock_guard lock(ix->mu);
  TW_TRY(ensure_log(*conn, *ix));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  auto caught = catch_up(*conn, *ix);
  // On failure only `built` is cleared here, and the error goes back to the caller.
  if (!caught.ok()) ix->built = false;
  return caught;
}

Status fold_causal_bm25_changes(const CausalStore& store) {
  const auto ix = index_for(store);
  // Folds only into an index already ready; otherwise returns ok with no work.
  if (!ix->ready.load()) return ok_status();
  const StoreCall call;  // before ix->mu, which searches take inside the gate
  std::unique_lock lock(ix->mu, std::try_to_lock);
  // Skips, with ok, when a search or build holds `mu` or the index is unbuilt; a later search's
  // catch-up takes in the same changes.
  if (!lock.owns_lock() || !ix->built) return ok_status();
  // The connection is checked out only after the lock is won, so a skipped fold costs no checkout.
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_TRY(ensure_log(*conn, *ix));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  auto caught = catch_up(*conn, *ix);
  if (!caught.ok()) {
    ix->built = false;
    ix->ready.store(false);
  }
  return caught;
}

}  // namespace tarnwick::store

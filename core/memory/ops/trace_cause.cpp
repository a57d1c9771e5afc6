#include "core/memory/ops/trace_cause.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "core/hippocampus/recall.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/text_scan.hpp"
#include "core/store/transaction.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::memory {
namespace {

const std::string kTraceQuery = fmt::format(
    "SELECT {}{}WHERE ct.text LIKE ?1 AND ce.valid_to IS NULL "
    "ORDER BY ce.confidence DESC",
    store::EDGE_COLUMNS, store::EDGE_FROM);

// The same rows from the edges entering the candidate chunks (?2, a JSON array of rowids). The
// scan above meets the live edges in id order (through the valid_to index) before sorting; the
// candidates' edge ids, taken in ascending order, feed the sort the same rows in the same order.
const std::string kListedTraceQuery = fmt::format(
    "SELECT {}{}WHERE ce.id IN (SELECT e.id FROM json_each(?2) j"
    " CROSS JOIN chunks c ON c.rowid = j.value CROSS JOIN causal_edges e ON e.to_id = c.id)"
    " AND ct.text LIKE ?1 AND ce.valid_to IS NULL "
    "ORDER BY ce.confidence DESC",
    store::EDGE_COLUMNS, store::EDGE_FROM);

// The rowids of the chunks the pattern matches, read in one pass over the chunk table (in rowid
// order, cheaper than looking up every live edge's outcome chunk).
Result<std::vector<int64_t>> matching_chunks(store::Connection& conn, const std::string& pattern) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT rowid FROM chunks WHERE text LIKE ?1"));
  stmt->bind(1, pattern);
  std::vector<int64_t> rowids;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return rowids;
    rowids.push_back(stmt->int64_at(0));
  }
}

// Candidate chunks for the pattern: from the store's chunk-text copy once it has been read, else
// (the first call after open does not wait for that read) from one pass over the chunk table.
// Empty when no chunk can match; absent when the scan costs no more than the candidates (most
// chunks hold the literal) or the copy cannot tell. Runs inside the caller's read transaction,
// as the copy requires.
std::optional<std::vector<int64_t>> candidates(const store::CausalStore& store,
                                               store::Connection& conn,
                                               const std::string& pattern) {
  const int max_pattern = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (pattern.size() > static_cast<size_t>(std::max(max_pattern, 0))) return std::nullopt;
  const std::string literal = store::like_literal_ascii(pattern);
  if (literal.empty()) return std::nullopt;
  auto matches = store::chunks_containing_if_read(store, conn, literal);
  if (!matches.ok()) return std::nullopt;
  if (!*matches) {
    auto read = matching_chunks(conn, pattern);
    if (!read.ok()) return std::nullopt;
    return std::move(*read);
  }
  if ((*matches)->rowids.size() > (*matches)->chunk_count / 2) return std::nullopt;
  return std::move((*matches)->rowids);
}

std::string json_ints(const std::vector<int64_t>& values) {
  std::string json = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) json.push_back(',');
    json += fmt::format_int(values[i]).str();
  }
  json.push_back(']');
  return json;
}

}  // namespace

Result<std::vector<store::EdgeRow>> trace_matching_edges(const store::CausalStore& store,
                                                         std::string_view description,
                                                         bool scan) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(*conn));
  std::string pattern = fmt::format("%{}%", description);
  std::vector<store::EdgeRow> rows;
  std::optional<std::vector<int64_t>> listed;
  if (!store::like_accepts(*conn, pattern)) {
    // A description longer than LIKE takes (a pasted log): the matching chunks are found here,
    // with LIKE's own rules, and the query keeps a shorter pattern that admits all of them.
    TW_ASSIGN_OR_RETURN(auto exact, store::chunks_matching_like(store, *conn, pattern, !scan));
    listed = std::move(exact.rowids);
    pattern = store::like_pattern_within(*conn, pattern);
  } else if (!scan) {
    listed = candidates(store, *conn, pattern);
  }
  if (listed && listed->empty()) return rows;
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(listed ? kListedTraceQuery : kTraceQuery));
  stmt->bind(1, pattern);
  if (listed) stmt->bind(2, json_ints(*listed));
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row.ok()) return has_row.error();
    if (!*has_row) break;
    auto row = store::read_edge_row(*stmt);
    if (!row.ok()) return store::query_failed(row.error());
    rows.push_back(std::move(*row));
  }
  stmt->reset();
  tx.rollback();
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  store.note_access(ids);
  return rows;
}

namespace {

std::string trace(Memory& memory, std::string_view description) {
  if (auto recalled = hippocampus::associative_recall(
          memory, description, std::nullopt, hippocampus::Direction::kReverse, 5, "l1", 0, false)) {
    return std::move(*recalled);
  }
  auto rows = trace_matching_edges(memory.store, description, false);
  if (!rows.ok()) return "❌ Trace failed: " + rows.error().message();
  if (rows->empty()) return "📭 No past decisions found that match this outcome.";
  std::string out = fmt::format("Traced {} possible cause(s):\n\n", rows->size());
  size_t position = 0;
  for (const auto& e : *rows) {
    out += fmt::format("{}. (#{}) \"{}\"\n   →({})→ \"{}\"\n   confidence: {}%\n\n", ++position,
                       e.id, e.decision, e.relation, e.outcome, numfmt::percent(e.confidence));
  }
  return out;
}

}  // namespace

std::string trace_cause(Memory& memory, std::string_view outcome_description) {
  return answer_or("❌ Trace failed: ", [&] { return trace(memory, outcome_description); });
}

}  // namespace tarnwick::memory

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

// True when the store's chunk-text copy shows that no chunk can match `pattern`, so the scan
// would find nothing; false when it may match or the copy cannot tell. Runs inside the caller's
// read transaction, as the copy requires.
bool surely_no_match(const store::CausalStore& store, store::Connection& conn,
                     std::string_view pattern) {
  const int max_pattern = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (pattern.size() > static_cast<size_t>(std::max(max_pattern, 0))) return false;
  const std::string literal = store::like_literal_ascii(pattern);
  if (literal.empty()) return false;
  auto matches = store::chunks_containing(store, conn, literal);
  return matches.ok() && matches->rowids.empty();
}

Result<std::vector<store::EdgeRow>> matching_edges(const store::CausalStore& store,
                                                   std::string_view description) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(*conn));
  const std::string pattern = fmt::format("%{}%", description);
  std::vector<store::EdgeRow> rows;
  if (surely_no_match(store, *conn, pattern)) return rows;
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kTraceQuery));
  stmt->bind(1, pattern);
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

std::string trace(Memory& memory, std::string_view description) {
  if (auto recalled = hippocampus::associative_recall(
          memory, description, std::nullopt, hippocampus::Direction::kReverse, 5, "l1", 0, false)) {
    return std::move(*recalled);
  }
  auto rows = matching_edges(memory.store, description);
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

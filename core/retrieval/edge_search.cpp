#include "core/retrieval/edge_search.hpp"

#include <fmt/format.h>

#include "core/store/causal_bm25.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"

namespace tarnwick::retrieval {

namespace {

std::vector<int64_t> ids_of(const std::vector<store::EdgeRow>& edges) {
  std::vector<int64_t> ids;
  ids.reserve(edges.size());
  for (const auto& e : edges) ids.push_back(e.id);
  return ids;
}

}  // namespace

Result<std::vector<store::EdgeRow>> bm25_edge_search(const store::CausalStore& store,
                                                     std::optional<std::string_view> task_tag,
                                                     std::string_view query, size_t limit) {
  TW_ASSIGN_OR_RETURN(auto hits, store::search_causal_bm25(store, task_tag, query, limit));
  std::vector<store::EdgeRow> edges;
  edges.reserve(hits.size());
  for (auto& h : hits) edges.push_back(std::move(h.edge));
  store.note_access(ids_of(edges));
  return edges;
}

Result<std::vector<store::EdgeRow>> keyword_edge_search(const store::CausalStore& store,
                                                        std::optional<std::string_view> task_tag,
                                                        std::optional<std::string_view> keyword) {
  static const std::string kBase =
      fmt::format("SELECT {}{}WHERE ce.valid_to IS NULL", store::EDGE_COLUMNS, store::EDGE_FROM);
  std::string sql = kBase;
  if (task_tag) sql += " AND ce.task_tag = ?";
  if (keyword) sql += " AND (cf.text LIKE ? OR ct.text LIKE ?)";
  sql += " ORDER BY ce.confidence DESC";

  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql));
  int p = 1;
  if (task_tag) stmt->bind(p++, *task_tag);
  if (keyword) {
    const std::string pattern = fmt::format("%{}%", *keyword);
    stmt->bind(p++, pattern);
    stmt->bind(p++, pattern);
  }
  std::vector<store::EdgeRow> edges;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) break;
    auto edge = store::read_edge_row(*stmt);
    if (!edge.ok()) return store::query_failed(edge.error());
    edges.push_back(std::move(*edge));
  }
  store.note_access(ids_of(edges));
  return edges;
}

}  // namespace tarnwick::retrieval

#include "core/hippocampus/load.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hippocampus/load_sql.hpp"
#include "core/hippocampus/token_links.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::hippocampus {
namespace {

// The loader's node list with its id map, filled table by table.
struct Loader {
  std::vector<NodeRecord> nodes;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint32_t> facts;
  std::vector<EdgeRecord> edges;

  uint32_t add(NodeRecord record) {
    const auto index = static_cast<uint32_t>(nodes.size());
    ids.insert_or_assign(record.id, index);
    nodes.push_back(std::move(record));
    return index;
  }
  NodeRecord* node(const std::string& id) {
    auto it = ids.find(id);
    return it == ids.end() ? nullptr : &nodes[it->second];
  }
};

Status load_chunks(store::Connection& conn, Loader& l) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kChunks));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    NodeRecord r;
    TW_ASSIGN_OR_RETURN(r.id, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(r.text, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(r.created_at, stmt->get_int64(2));
    TW_ASSIGN_OR_RETURN(double q, stmt->get_double(3));
    r.q_value = static_cast<float>(q);
    l.add(std::move(r));
  }
}

Status load_causal_edges(store::Connection& conn, Loader& l) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kEdges));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    EdgeRecord e;
    TW_ASSIGN_OR_RETURN(e.row_id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(e.from_id, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(e.to_id, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(std::string relation, stmt->get_text(3));
    TW_ASSIGN_OR_RETURN(double confidence, stmt->get_double(4));
    e.active = stmt->is_null(5);
    TW_ASSIGN_OR_RETURN(std::optional<std::string> tag, stmt->get_opt_text(6));
    e.kind = parse_edge_kind(relation);
    e.weight = static_cast<float>(confidence);

    NodeRecord* from = l.node(e.from_id);
    if (tag) {
      // The first tagged edge in event-time order names the chunk's task.
      if (from && !from->tag) from->tag = *tag;
      if (NodeRecord* to = l.node(e.to_id); to && !to->tag) to->tag = *tag;
    }
    // A cause still at the default q-value takes the first confidence that differs from it.
    if (from && from->q_value == 0.5f) from->q_value = e.weight;
    l.edges.push_back(std::move(e));
  }
}

Status load_facts(store::Connection& conn, Loader& l) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kFacts));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(std::string key, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(std::string value, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(std::string scope, stmt->get_text(3));
    TW_ASSIGN_OR_RETURN(double confidence, stmt->get_double(4));
    const auto weight = static_cast<float>(confidence);

    std::string hub_id = fmt::format("scope:{}", scope);
    if (!l.ids.count(hub_id)) {
      NodeRecord hub;
      hub.id = hub_id;
      hub.text = fmt::format("[{} scope]", scope);
      hub.scope = scope;
      hub.q_value = 0.5f;
      l.add(std::move(hub));
    }
    NodeRecord f;
    f.id = fmt::format("fact:{}", id);
    f.text = fmt::format("{}: {}", key, value);
    f.tag = std::move(key);
    f.scope = std::move(scope);
    f.q_value = weight;
    std::string fact_id = f.id;
    l.facts.push_back(l.add(std::move(f)));
    l.edges.push_back(
        {std::move(hub_id), std::move(fact_id), weight, true, EdgeKind::kNoEffect, 0});
  }
}

// Pattern and co-occurrence rows: (from, to, weight) whose two ends must be nodes.
Status load_links(store::Connection& conn, Loader& l, std::string_view table, std::string_view sql,
                  EdgeKind kind) {
  TW_ASSIGN_OR_RETURN(bool exists, load_sql::table_exists(conn, table));
  if (!exists) return ok_status();
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    EdgeRecord e;
    TW_ASSIGN_OR_RETURN(e.from_id, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(e.to_id, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(double weight, stmt->get_double(2));
    if (!l.ids.count(e.from_id) || !l.ids.count(e.to_id)) continue;
    e.weight = static_cast<float>(weight);
    e.kind = kind;
    l.edges.push_back(std::move(e));
  }
}

}  // namespace

Result<Graph> load_graph_from(store::Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(conn));
  const int64_t built_at = clock::now_unix();

  Loader l;
  TW_TRY(load_chunks(conn, l));
  TW_TRY(load_causal_edges(conn, l));
  TW_TRY(load_facts(conn, l));
  TW_TRY(load_links(conn, l, "meta_causal_edges", load_sql::kMeta, EdgeKind::kMeta));
  TW_TRY(load_links(conn, l, "cooccurrence_edges", load_sql::kCooccurrence,
                    EdgeKind::kCoOccurrence));
  l.ids.clear();

  TokenPostings postings = chunk_postings(l.nodes);
  std::vector<EdgeRecord> links = link_facts_by_tokens(l.nodes, l.facts, postings);
  l.edges.insert(l.edges.end(), std::make_move_iterator(links.begin()),
                 std::make_move_iterator(links.end()));

  Graph graph = build_graph(std::move(l.nodes), l.edges, std::move(postings));
  graph.built_at = built_at;
  TW_TRY(tx.commit());
  return graph;
}

Result<Graph> load_graph(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  return load_graph_from(conn.conn());
}

Result<bool> load_sql::table_exists(store::Connection& conn, std::string_view name) {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                   "name=?1"));
  stmt->bind(1, name);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return false;
  TW_ASSIGN_OR_RETURN(int64_t count, stmt->get_int64(0));
  return count > 0;
}

}  // namespace tarnwick::hippocampus

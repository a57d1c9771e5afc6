/*
 * Loads the whole association graph in two phases. First, one deferred read transaction copies
 * chunks, causal edges, live facts, live meta links and co-occurrence links into Rows and then
 * commits. After that, with no snapshot held, a Loader turns those rows into nodes and edges:
 * chunks first, then causal edges that tag chunks and seed their q-values, then facts with their
 * scope hubs, then links whose ends both exist. Token links between facts and chunks are added
 * last, and build_graph receives the node list, the edge list and the postings.
 */
#include "core/hippocampus/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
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
  // Node index is position in this vector; edges refer to nodes by id string until build_graph.
  std::vector<NodeRecord> nodes;
  // Id to index in nodes, used only while loading; cleared before the build.
  std::unordered_map<std::string, uint32_t> ids;
  // Indices of fact nodes, the only nodes link_facts_by_tokens links from.
  std::vector<uint32_t> facts;
  std::vector<EdgeRecord> edges;

  // Returns the new node's index, which is the vector size before the push. A duplicate id is
  // remapped to the newer index while the older record stays in nodes.
  uint32_t add(NodeRecord record) {
    const auto index = static_cast<uint32_t>(nodes.size());
    ids.insert_or_assign(record.id, index);
    nodes.push_back(std::move(record));
    return index;
  }
  // The returned pointer is valid only until the next add that makes nodes reallocate, so callers
  // use it before adding again.
  NodeRecord* node(const std::string& id) {
    auto it = ids.find(id);
    return it == ids.end() ? nullptr : &nodes[it->second];
  }
};

// What the read transaction copies out of the store. Everything that needs the node map is done
// once the transaction has ended, so that the snapshot keeps the write-ahead log for as short a
// time as possible (a log that a reader still uses cannot start over).
struct Rows {
  // A causal edge with the task tag it carried, kept apart so tags can be applied after all chunks
  // exist.
  struct Edge {
    EdgeRecord edge;
    std::optional<std::string> tag;
  };
  struct Fact {
    int64_t id = 0;
    std::string key;
    std::string value;
    std::string scope;
    float weight = 0.0f;
  };
  std::vector<NodeRecord> chunks;
  std::vector<Edge> edges;
  std::vector<Fact> facts;
  std::vector<EdgeRecord> meta;
  std::vector<EdgeRecord> cooccurrence;
};

// Columns are read by position, so their order must match kChunks. The loop ends at the first step
// that finds no row, and any step or read error aborts the whole load.
Status read_chunks(store::Connection& conn, std::vector<NodeRecord>& out) {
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
    out.push_back(std::move(r));
  }
}

Status read_causal_edges(store::Connection& conn, std::vector<Rows::Edge>& out) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kEdges));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    Rows::Edge r;
    EdgeRecord& e = r.edge;
    TW_ASSIGN_OR_RETURN(e.row_id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(e.from_id, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(e.to_id, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(std::string relation, stmt->get_text(3));
    TW_ASSIGN_OR_RETURN(double confidence, stmt->get_double(4));
    // An edge whose valid_to is set is still loaded, but it is marked inactive.
    e.active = stmt->is_null(5);
    TW_ASSIGN_OR_RETURN(r.tag, stmt->get_opt_text(6));
    e.kind = parse_edge_kind(relation);
    e.weight = static_cast<float>(confidence);
    out.push_back(std::move(r));
  }
}

Status read_facts(store::Connection& conn, std::vector<Rows::Fact>& out) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kFacts));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    Rows::Fact f;
    TW_ASSIGN_OR_RETURN(f.id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(f.key, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(f.value, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(f.scope, stmt->get_text(3));
    TW_ASSIGN_OR_RETURN(double confidence, stmt->get_double(4));
    f.weight = static_cast<float>(confidence);
    out.push_back(std::move(f));
  }
}

// Pattern and co-occurrence rows: (from, to, weight); a missing table gives none.
Status read_links(store::Connection& conn, std::string_view table, std::string_view sql,
                  EdgeKind kind, std::vector<EdgeRecord>& out) {
  // The link tables are optional, so a missing table yields no rows instead of a prepare error.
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
    e.weight = static_cast<float>(weight);
    e.kind = kind;
    out.push_back(std::move(e));
  }
}

Result<Rows> read_rows(store::Connection& conn, int64_t& built_at) {
  // Every read below runs in this one transaction, so chunks, edges and facts all come from the
  // same SQLite snapshot.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(conn));
  // Taken after the transaction begins and before any rows are read, so built_at is no later than
  // the snapshot's contents.
  built_at = clock::now_unix();
  Rows rows;
  TW_TRY(read_chunks(conn, rows.chunks));
  TW_TRY(read_causal_edges(conn, rows.edges));
  TW_TRY(read_facts(conn, rows.facts));
  TW_TRY(read_links(conn, "meta_causal_edges", load_sql::kMeta, EdgeKind::kMeta, rows.meta));
  TW_TRY(read_links(conn, "cooccurrence_edges", load_sql::kCooccurrence, EdgeKind::kCoOccurrence,
                    rows.cooccurrence));
  // Committing ends the snapshot here, before any node-map work, so the log is held only for the
  // copying.
  TW_TRY(tx.commit());
  return rows;
}

// Chunk nodes in row order, then the causal edges in event-time order.
void add_chunks_and_edges(Rows& rows, Loader& l) {
  // Chunks arrive in created_at order, so a chunk's node index follows its creation order.
  for (auto& chunk : rows.chunks) l.add(std::move(chunk));
  for (auto& [e, tag] : rows.edges) {
    // The edge is kept whether or not either end is a chunk; only tagging and q-value seeding need
    // the from node.
    NodeRecord* from = l.node(e.from_id);
    if (tag) {
      // The first tagged edge in event-time order names the chunk's task.
      if (from && !from->tag) from->tag = *tag;
      // The target chunk also takes the tag if it has none yet, so either end of a tagged edge can
      // be the first to name a task.
      if (NodeRecord* to = l.node(e.to_id); to && !to->tag) to->tag = *tag;
    }
    // A cause still at the default q-value takes the first confidence that differs from it.
    if (from && from->q_value == 0.5f) from->q_value = e.weight;
    l.edges.push_back(std::move(e));
  }
}

void add_facts(Rows& rows, Loader& l) {
  for (auto& fact : rows.facts) {
    // One hub per distinct scope, made by the first fact in it. Two facts in scope "proj" share
    // the hub "scope:proj" with text "[proj scope]".
    std::string hub_id = fmt::format("scope:{}", fact.scope);
    if (!l.ids.count(hub_id)) {
      NodeRecord hub;
      hub.id = hub_id;
      hub.text = fmt::format("[{} scope]", fact.scope);
      hub.scope = fact.scope;
      hub.q_value = 0.5f;
      l.add(std::move(hub));
    }
    NodeRecord f;
    // A fact node's id is "fact:" plus its row id, its text is "key: value" and its tag is the
    // key.
    f.id = fmt::format("fact:{}", fact.id);
    f.text = fmt::format("{}: {}", fact.key, fact.value);
    f.tag = std::move(fact.key);
    f.scope = std::move(fact.scope);
    f.q_value = fact.weight;
    // Copied before the move into add, because f is gone afterwards.
    std::string fact_id = f.id;
    l.facts.push_back(l.add(std::move(f)));
    // Links the scope hub to the fact with the fact's confidence as weight. fact.weight is still
    // intact, since only key and scope were moved.
    l.edges.push_back(
        {std::move(hub_id), std::move(fact_id), fact.weight, true, EdgeKind::kNoEffect, 0});
  }
}

// Links whose two ends are both nodes.
void add_links(std::vector<EdgeRecord>& links, Loader& l) {
  for (auto& e : links) {
    // This runs after facts are added, so a link may end at a chunk, a fact node or a scope hub.
    // Links to anything else are dropped.
    if (!l.ids.count(e.from_id) || !l.ids.count(e.to_id)) continue;
    l.edges.push_back(std::move(e));
  }
}

}  // namespace

Result<Graph> load_graph_from(store::Connection& conn, const std::function<void()>& after_read) {
  int64_t built_at = 0;
  TW_ASSIGN_OR_RETURN(Rows rows, read_rows(conn, built_at));
  // Runs after the read transaction has committed, so the callback never runs while a snapshot is
  // held.
  if (after_read) after_read();
  int64_t max_edge_id = 0;
  int64_t max_fact_id = 0;
  // The largest row ids seen, 0 when there are none. Inactive edges are included, since every
  // causal edge was read.
  for (const auto& e : rows.edges) max_edge_id = std::max(max_edge_id, e.edge.row_id);
  for (const auto& f : rows.facts) max_fact_id = std::max(max_fact_id, f.id);

  Loader l;
  // An upper bound: each fact adds its own node and at most one hub.
  l.nodes.reserve(rows.chunks.size() + 2 * rows.facts.size());
  add_chunks_and_edges(rows, l);
  add_facts(rows, l);
  add_links(rows.meta, l);
  add_links(rows.cooccurrence, l);
  // Frees what is left of the copied rows, since only the Loader is needed from here.
  rows = Rows();
  l.ids.clear();

  // The chunk token postings serve twice: to link facts to chunks here, and as the graph's own
  // index.
  TokenPostings postings = chunk_postings(l.nodes);
  std::vector<EdgeRecord> links = link_facts_by_tokens(l.nodes, l.facts, postings);
  l.edges.insert(l.edges.end(), std::make_move_iterator(links.begin()),
                 std::make_move_iterator(links.end()));

  Graph graph = build_graph(std::move(l.nodes), l.edges, std::move(postings));
  graph.built_at = built_at;
  graph.loaded_max_edge_id = max_edge_id;
  graph.loaded_max_fact_id = max_fact_id;
  return graph;
}

Result<Graph> load_graph(const store::CausalStore& store, const std::function<void()>& after_read) {
  // The pooled connection is held for the whole load and returns to the pool when conn leaves
  // scope.
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  return load_graph_from(conn.conn(), after_read);
}

Result<bool> load_sql::table_exists(store::Connection& conn, std::string_view name) {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                   "name=?1"));
  // COUNT(*) always yields one row; the no-row branch only guards against an unexpected empty
  // step.
  stmt->bind(1, name);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return false;
  TW_ASSIGN_OR_RETURN(int64_t count, stmt->get_int64(0));
  return count > 0;
}

}  // namespace tarnwick::hippocampus

/*
 * Folds database writes made by other connections into the in-memory association graph.
 * probe_bypass_writes opens a probe on first use, holding its own connection, the last seen
 * data_version and high-water edge and fact ids. Once the graph is built, it rereads data_version
 * and, when the version changed or the probe has not yet caught up, reads the delta since its
 * bound and applies it. note_own_edge advances the edge mark for this process's own inserts. Locks
 * are taken in the order StoreCall, write_probe_mu, then graph_mu.
 */
#include "core/memory/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/hippocampus/fact_nodes.hpp"
#include "core/hippocampus/update.hpp"
#include "core/memory/memory.hpp"
#include "core/util/log.hpp"

namespace tarnwick::memory {
namespace {

constexpr std::string_view kTarget = "tarnwick::memory";

// Reads the first column of the first row on a pooled connection; no row gives 0.
Result<int64_t> read_max_id(const store::CausalStore& store, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return int64_t{0};
  return stmt->get_int64(0);
}

// Fills the empty slot when the store has a database file; the caller holds write_probe_mu.
void open_probe(Memory& m) {
  if (!m.store.pool || !m.store.pool->path) return;  // an in-memory store has no file to watch
  auto conn = store::open_connection(*m.store.pool);
  if (!conn.ok()) {
    log::warn(kTarget, "bypass-write probe unavailable; graph will only refresh on rebuild",
              {{"error", conn.error().to_string()}, {"server", m.server_label}});
    return;
  }
  // If either max-id read fails, both marks start at 0.
  auto edges = read_max_id(m.store, "SELECT COALESCE(MAX(id), 0) FROM causal_edges");
  auto facts = read_max_id(m.store, "SELECT COALESCE(MAX(id), 0) FROM agent_facts");
  const bool marks = edges.ok() && facts.ok();
  auto version = read_data_version(**conn);
  if (!version.ok()) {
    log::warn(kTarget, "bypass-write probe: data_version unreadable",
              {{"error", version.error().to_string()}, {"server", m.server_label}});
    return;
  }
  WriteProbe probe;
  probe.data_version = *version;
  probe.max_edge_id = marks ? *edges : 0;
  probe.max_fact_id = marks ? *facts : 0;
  probe.conn = std::move(*conn);
  m.write_probe = std::move(probe);
}

}  // namespace

Result<int64_t> read_data_version(store::Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("PRAGMA data_version"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return store::db_error("PRAGMA data_version returned no row");
  return stmt->get_int64(0);
}

void probe_bypass_writes(Memory& m) {
  {
    // Taken before write_probe_mu, which writers take inside the fork gate (note_own_edge).
    const store::StoreCall call;
    std::lock_guard lock(m.write_probe_mu);
    // Opening happens under the lock, so only one probe is created. A failed open leaves the slot
    // empty, and the next call tries again.
    if (!m.write_probe) open_probe(m);
  }
  ensure_graph_built(m);
  if (!graph_is_built(m)) return;

  // If a rebuild holds the lock, this round is skipped rather than waiting for it.
  std::unique_lock rebuild(m.rebuild_lock, std::try_to_lock);
  if (!rebuild.owns_lock()) return;
  const store::StoreCall call;
  std::lock_guard lock(m.write_probe_mu);
  if (!m.write_probe) return;
  WriteProbe& probe = *m.write_probe;

  auto version = read_data_version(*probe.conn);
  // The first pass always reads a delta, even when the version is unchanged.
  if (!version.ok() || (probe.caught_up && *version == probe.data_version)) return;

  // Before the first delta, the marks drop to the graph's loaded maxima. Example: if the probe saw
  // edge 120 but the graph loaded through 100, the mark becomes 100 and edges 101 to 120 arrive as
  // delta.
  if (!probe.caught_up) {
    std::lock_guard graph_lock(m.graph_mu);
    if (m.graph.state != GraphState::kBuilt) return;
    probe.max_edge_id = std::min(probe.max_edge_id, m.graph.graph->loaded_max_edge_id);
    probe.max_fact_id = std::min(probe.max_fact_id, m.graph.graph->loaded_max_fact_id);
  }
  // The bound is the later of the last read time and the graph's build time.
  const int64_t bound = std::max(probe.since, m.graph_built_at.load());
  auto delta = store::read_bypass_delta(m.store, bound, probe.max_edge_id, probe.max_fact_id);
  if (!delta.ok()) {
    log::warn(kTarget, "bypass-write delta read failed",
              {{"error", delta.error().to_string()}, {"server", m.server_label}});
    return;
  }
  // Probe state advances only after a successful read, so a failed read is retried on the next
  // call.
  probe.data_version = *version;
  probe.caught_up = true;
  probe.since = delta->read_at;
  probe.max_edge_id = delta->max_edge_id;
  probe.max_fact_id = delta->max_fact_id;
  if (delta->empty()) return;
  log::debug(kTarget, "bypass-write delta applied",
             {{"server", m.server_label},
              {"edges", delta->edges.size()},
              {"retired_edges", delta->retired_edges.size()},
              {"facts", delta->facts.size()},
              {"retired_facts", delta->retired_facts.size()}});
  apply_bypass_delta(m, *delta);
}

// The mark moves only when `id` directly follows it. With mark 41, id 42 sets it to 42; id 44
// leaves it at 41, and the gap is read later as delta.
void note_own_edge(Memory& m, int64_t id) {
  std::lock_guard lock(m.write_probe_mu);
  if (m.write_probe && m.write_probe->max_edge_id == id - 1) m.write_probe->max_edge_id = id;
}

// Counts structural changes: a new edge with an endpoint missing from the graph, a retirement that
// disabled an edge, a new fact node, and each retired fact still present. The total is added to
// changes_since_build.
void apply_bypass_delta(Memory& m, const store::BypassDelta& delta) {
  uint64_t structural = 0;
  for (const auto& edge : delta.edges) {
    if (!graph_has_node(m, edge.from_id) || !graph_has_node(m, edge.to_id)) ++structural;
    apply_edge_to_graph(m, edge);
  }
  for (const auto& [ends, pair_live_max_id] : delta.retired_edges) {
    uint32_t disabled = 0;
    patch_graph(m, [&](hippocampus::Graph& g) {
      disabled = hippocampus::deactivate_causal_edge(g, ends.from_id, ends.to_id, ends.id,
                                                     pair_live_max_id, delta.max_edge_id);
    });
    if (disabled > 0) ++structural;
  }
  for (const auto& fact : delta.facts) {
    if (!graph_has_node(m, fmt::format("fact:{}", fact.id))) ++structural;
    hippocampus::add_fact_node(m, fact.id, fact.key, fact.value, fact.confidence, fact.scope);
  }
  if (!delta.retired_facts.empty()) {
    // Retired facts are counted before retire_fact_nodes runs, because once removed they would no
    // longer be found in the graph.
    for (int64_t id : delta.retired_facts) {
      if (graph_has_node(m, fmt::format("fact:{}", id))) ++structural;
    }
    hippocampus::retire_fact_nodes(m, delta.retired_facts);
  }
  m.changes_since_build.fetch_add(structural);
}

}  // namespace tarnwick::memory

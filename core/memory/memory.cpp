#include "core/memory/memory.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "core/hippocampus/load.hpp"
#include "core/hippocampus/update.hpp"
#include "core/store/edges.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/start_thread.hpp"
#include "core/util/thread_priority.hpp"

namespace tarnwick::memory {
namespace {

constexpr std::string_view kTarget = "tarnwick::memory";
constexpr int kPatchAttempts = 4;

constexpr std::string_view kCooccurrenceUpsert =
    "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at)\n"
    "             VALUES (?1, ?2, 0.2, ?3)\n"
    "             ON CONFLICT(from_id, to_id) DO UPDATE SET\n"
    "                 weight = MIN(1.0, weight + 0.05),\n"
    "                 updated_at = excluded.updated_at";

bool is_stale(Memory& m) {
  if (!graph_is_built(m)) return false;
  const uint64_t changes = m.changes_since_build.load();
  if (changes == 0) return false;
  if (changes <= kStaleChanges && clock::now_unix() - m.graph_built_at.load() < kStaleSeconds) {
    return false;
  }
  return true;
}

// Lowers the counter by `amount`, stopping at 0; changes counted meanwhile stay counted.
void subtract_floor_zero(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > amount ? current - amount : 0)) {
  }
}

}  // namespace

Memory::Memory(store::CausalStore s, std::string label)
    : store(std::move(s)), server_label(std::move(label)) {}

Memory::~Memory() {
  try {
    flush_cooccurrence(*this);
  } catch (...) {
    // A destructor never throws; the pairs are lost as with any failed flush.
  }
}

void spawn_prewarm(const std::shared_ptr<Memory>& memory, PrewarmStep caches) {
  memory->prewarming.store(true);
  try {
    util::start_thread([m = memory, caches]() mutable {
      pthread_setname_np(pthread_self(), "memory-prewarm");
      prewarm_graph(std::move(m), caches);
    }).detach();
  } catch (const std::system_error& e) {
    memory->prewarming.store(false);
    log::warn(kTarget, "graph prewarm thread failed",
              {{"error", e.what()}, {"server", memory->server_label}});
  }
}

void prewarm_graph(std::shared_ptr<Memory> memory, PrewarmStep caches) {
  try {
    // Held from the start, so a query arriving meanwhile answers without the graph instead of
    // loading one of its own.
    std::unique_lock lock(memory->rebuild_lock, std::try_to_lock);
    if (caches != nullptr) caches(*memory);
    if (!lock.owns_lock()) {
      memory->prewarming.store(false);
      ensure_graph_built(*memory);
    } else if (graph_needs_build(*memory)) {
      rebuild_graph(*memory);
    }
    log::debug(kTarget, "graph prewarm finished",
               {{"server", memory->server_label}, {"nodes", graph_node_count(*memory)}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "graph prewarm thread failed",
              {{"error", e.what()}, {"server", memory->server_label}});
  }
  memory->prewarming.store(false);
  memory.reset();  // runs the close when this was the last holder
}

void ensure_graph_built(Memory& m) {
  if (m.prewarming.load() || !graph_needs_build(m)) return;
  std::unique_lock lock(m.rebuild_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (graph_needs_build(m)) rebuild_graph(m);
}

bool graph_needs_build(Memory& m) {
  std::lock_guard lock(m.graph_mu);
  return m.graph.state == GraphState::kUnbuilt;
}

bool graph_is_built(Memory& m) {
  std::lock_guard lock(m.graph_mu);
  return m.graph.state == GraphState::kBuilt;
}

size_t graph_node_count(Memory& m) {
  std::lock_guard lock(m.graph_mu);
  return m.graph.state == GraphState::kBuilt ? m.graph.graph->node_count : 0;
}

bool graph_has_node(Memory& m, std::string_view node_id) {
  std::lock_guard lock(m.graph_mu);
  return m.graph.state == GraphState::kBuilt && m.graph.graph->find(node_id).has_value();
}

void rebuild_graph(Memory& m) {
  rebuild_graph_with(m, [&m] { return hippocampus::load_graph(m.store); });
}

void rebuild_graph_with(Memory& m, const std::function<Result<hippocampus::Graph>()>& load) {
  const uint64_t changes_before = m.changes_since_build.load();
  const uint64_t patches_before = m.graph_patches.load();
  auto loaded = load();
  if (!loaded.ok()) {
    log::warn(kTarget, "graph build failed",
              {{"error", loaded.error().to_string()}, {"server", m.server_label}});
    std::lock_guard lock(m.graph_mu);
    if (m.graph.state == GraphState::kUnbuilt) m.graph.state = GraphState::kFailed;
  } else {
    auto fresh = std::make_unique<hippocampus::Graph>(std::move(*loaded));
    const int64_t built_at = fresh->built_at;
    bool swapped = false;
    {
      std::lock_guard lock(m.graph_mu);
      if (m.graph_patches.load() == patches_before) {
        std::swap(m.graph.graph, fresh);  // the old graph is freed below, outside the lock
        m.graph.state = GraphState::kBuilt;
        m.graph_generation.fetch_add(1);
        swapped = true;
      }
    }
    fresh.reset();
    if (swapped) {
      m.graph_built_at.store(built_at);
      subtract_floor_zero(m.changes_since_build, changes_before);
    }
  }
  flush_cooccurrence(m);
}

void refresh_graph_if_stale(Memory& m) {
  if (!is_stale(m)) return;
  std::unique_lock lock(m.rebuild_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (is_stale(m)) rebuild_graph(m);
}

namespace {

void add_edge_row(hippocampus::Graph& g, const store::EdgeRow& edge) {
  const uint32_t cause = hippocampus::ensure_node(
      g, hippocampus::make_node(edge.from_id, edge.decision, edge.event_time, edge.task_tag));
  const uint32_t effect = hippocampus::ensure_node(
      g, hippocampus::make_node(edge.to_id, edge.outcome, edge.event_time, std::nullopt));
  hippocampus::add_edge(g, cause, effect, hippocampus::parse_edge_kind(edge.relation),
                        static_cast<float>(edge.confidence), edge.id);
}

bool patch_logged(Memory& m, const std::function<void(hippocampus::Graph&)>& change,
                  const store::EdgeRow* edge, bool* settled = nullptr) {
  bool applied = false;
  for (int attempt = 0; attempt < kPatchAttempts; ++attempt) {
    const uint64_t generation = m.graph_generation.load();
    {
      std::lock_guard lock(m.graph_mu);
      if (m.graph.state != GraphState::kBuilt) return applied;
      change(*m.graph.graph);
      m.graph_patches.fetch_add(1);
      if (m.patch_log) {
        if (edge != nullptr) {
          m.patch_log->edges.push_back(*edge);
        } else {
          m.patch_log->other = true;
        }
      }
      applied = true;
    }
    if (m.graph_generation.load() == generation) {
      if (settled != nullptr) *settled = true;
      break;
    }
  }
  return applied;
}

}  // namespace

void rebuild_graph_carrying_patches(Memory& m,
                                    const std::function<Result<hippocampus::Graph>()>& load) {
  const uint64_t changes_before = m.changes_since_build.load();
  uint64_t patches_before = 0;
  {
    std::lock_guard lock(m.graph_mu);
    patches_before = m.graph_patches.load();
    m.patch_log.emplace();
  }
  const auto stop_logging = [&m] {
    std::lock_guard lock(m.graph_mu);
    m.patch_log.reset();
  };
  auto loaded = load();
  if (!loaded.ok()) {
    stop_logging();
    log::warn(kTarget, "graph build failed",
              {{"error", loaded.error().to_string()}, {"server", m.server_label}});
    flush_cooccurrence(m);
    return;
  }
  auto fresh = std::make_unique<hippocampus::Graph>(std::move(*loaded));
  const int64_t built_at = fresh->built_at;
  std::vector<int64_t> loaded_rows;  // the causal edges in the snapshot, sorted once needed
  bool sorted = false;
  size_t carried = 0;
  bool swapped = false;
  // Each round carries what was logged meanwhile; the swap happens once nothing new arrived.
  for (int round = 0; round < 8 && !swapped; ++round) {
    std::vector<store::EdgeRow> pending;
    {
      std::lock_guard lock(m.graph_mu);
      const Memory::PatchLog& logged = *m.patch_log;
      if (logged.other || patches_before + logged.edges.size() != m.graph_patches.load()) break;
      if (carried == logged.edges.size()) {
        std::swap(m.graph.graph, fresh);
        m.graph.state = GraphState::kBuilt;
        m.graph_generation.fetch_add(1);
        m.patch_log.reset();
        swapped = true;
        break;
      }
      pending.assign(logged.edges.begin() + static_cast<std::ptrdiff_t>(carried),
                     logged.edges.end());
    }
    if (!sorted) {
      loaded_rows = fresh->edge_row_id;
      std::sort(loaded_rows.begin(), loaded_rows.end());
      sorted = true;
    }
    for (const auto& edge : pending) {
      if (!std::binary_search(loaded_rows.begin(), loaded_rows.end(), edge.id)) {
        add_edge_row(*fresh, edge);
      }
    }
    carried += pending.size();
  }
  if (!swapped) stop_logging();
  fresh.reset();  // the old graph, or the dropped new one, freed outside the lock
  if (swapped) {
    m.graph_built_at.store(built_at);
    subtract_floor_zero(m.changes_since_build, changes_before);
  }
  flush_cooccurrence(m);
}

bool patch_graph(Memory& m, const std::function<void(hippocampus::Graph&)>& change) {
  return patch_logged(m, change, nullptr);
}

bool apply_edge_to_graph(Memory& m, const store::EdgeRow& edge) {
  bool settled = false;
  const bool applied =
      patch_logged(m, [&edge](hippocampus::Graph& g) { add_edge_row(g, edge); }, &edge, &settled);
  return applied && settled;
}

void retire_edge_in_graph(Memory& m, const store::EdgeEnds& edge) {
  if (!graph_is_built(m)) return;
  // Read outside the graph mutex; an edge written meanwhile is newer than max_edge_id, which
  // keeps the added entry that may stand for it.
  auto pair = store::read_pair_liveness(m.store, edge.from_id, edge.to_id);
  if (!pair.ok()) {
    // Without the store's word the retired edge's own positions still go, but nothing that may
    // stand for a live twin.
    log::warn(kTarget, "graph retirement: pair read failed",
              {{"error", pair.error().to_string()}, {"server", m.server_label}});
  }
  const store::PairLiveness known =
      pair.ok() ? *pair
                : store::PairLiveness{std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<int64_t>::max()};
  patch_graph(m, [&](hippocampus::Graph& g) {
    hippocampus::deactivate_causal_edge(g, edge.from_id, edge.to_id, edge.id, known.live_max_id,
                                        known.max_edge_id);
  });
}

void refresh_graph_in_background_if_stale(Memory& m) {
  if (!is_stale(m)) return;
  std::shared_ptr<Memory> self = m.weak_from_this().lock();
  if (!self) {
    refresh_graph_if_stale(m);
    return;
  }
  const auto steady_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  if (steady_ms() < m.rebuild_not_before_ms.load()) return;
  bool idle = false;
  if (!m.rebuild_running.compare_exchange_strong(idle, true)) return;
  try {
    util::start_thread([self, steady_ms]() mutable {
      pthread_setname_np(pthread_self(), "memory-rebuild");
      try {
        std::unique_lock lock(self->rebuild_lock, std::try_to_lock);
        if (lock.owns_lock() && is_stale(*self)) {
          const int64_t start = steady_ms();
          // The build is CPU work nothing waits for, while queries and writes go on with the
          // patched graph: it yields a busy core to them. Only once the read transaction has
          // ended, as a snapshot held for longer would keep the log from starting over.
          rebuild_graph_carrying_patches(*self, [&self] {
            return hippocampus::load_graph(self->store, util::lower_thread_priority);
          });
          const int64_t end = steady_ms();
          self->rebuild_not_before_ms.store(end + kRebuildPause * (end - start));
        }
      } catch (const std::exception& e) {
        log::warn(kTarget, "graph rebuild thread failed",
                  {{"error", e.what()}, {"server", self->server_label}});
      }
      self->rebuild_running.store(false);
      self.reset();  // runs the close when this was the last holder
    }).detach();
  } catch (const std::system_error&) {
    m.rebuild_running.store(false);
    refresh_graph_if_stale(m);
  }
}

void record_coactivations(Memory& m, const std::vector<std::string>& ids) {
  std::vector<const std::string*> chunks;
  for (const auto& id : ids) {
    if (hippocampus::is_chunk_node_id(id)) chunks.push_back(&id);
  }
  if (chunks.size() < 2) return;
  std::lock_guard lock(m.cooccurrence_mu);
  auto& buffer = m.cooccurrence_buffer;
  // Pairs beyond the cap would be cut right away, so they are never made.
  for (size_t i = 0; i < chunks.size() && buffer.size() < kCooccurrenceCap; ++i) {
    for (size_t j = i + 1; j < chunks.size() && buffer.size() < kCooccurrenceCap; ++j) {
      buffer.emplace_back(*chunks[i], *chunks[j]);
    }
  }
}

void flush_cooccurrence(Memory& m) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::lock_guard lock(m.cooccurrence_mu);
    pairs.swap(m.cooccurrence_buffer);
  }
  if (pairs.empty()) return;
  auto conn = store::checkout_connection(m.store);
  if (!conn.ok()) return;
  const int64_t now = clock::now_unix();
  auto stmt = (*conn)->prepare(kCooccurrenceUpsert);
  if (!stmt.ok()) return;
  // Transactions of kCooccurrencePairsPerCommit pairs: a recall's audit row or a recorded
  // decision waiting for the write lock gets in between them instead of sleeping through the
  // whole batch. A pair that fails (a chunk deleted meanwhile) only skips itself; without a
  // transaction every pair still lands on its own.
  for (size_t begin = 0; begin < pairs.size(); begin += kCooccurrencePairsPerCommit) {
    const size_t end = std::min(pairs.size(), begin + kCooccurrencePairsPerCommit);
    auto tx = store::Transaction::begin_immediate(conn->conn());
    for (size_t i = begin; i < end; ++i) {
      const auto& [from, to] = pairs[i];
      if (from == to) continue;
      (*stmt)->bind(1, from).bind(2, to).bind(3, now);
      (void)(*stmt)->run();
      (*stmt)->reset();
    }
    if (tx.ok()) (void)tx->commit();
  }
}

}  // namespace tarnwick::memory

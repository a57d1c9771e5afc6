// The Memory every entry point holds (always through a std::shared_ptr): one store with a cached
// association graph that follows the writes made through it, a prewarm thread, a staleness rule,
// a buffer of co-activated node pairs and the bypass-write probe. Shared by threads; each field
// says what guards it. Lock order, outermost first: rebuild_lock (only ever try-locked),
// write_probe_mu, graph_mu, cooccurrence_mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hippocampus/graph.hpp"
#include "core/memory/probe.hpp"
#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {

enum class GraphState { kUnbuilt, kBuilt, kFailed };

// Unbuilt until the first build completes; Failed (for good) when that build failed.
struct GraphSlot {
  GraphState state = GraphState::kUnbuilt;
  std::unique_ptr<hippocampus::Graph> graph;  // set exactly when state is kBuilt
};

// A rebuild needs at least one change and either more than this many or an old graph.
inline constexpr uint64_t kStaleChanges = 511;
inline constexpr int64_t kStaleSeconds = 900;
inline constexpr size_t kCooccurrenceCap = 4000;
inline constexpr size_t kCooccurrencePairsPerCommit = 250;
inline constexpr int64_t kRebuildPause = 4;
// record_coactivations pairs the first chunk id with each later one before any other pair, so
// no pair the buffer keeps involves a chunk id past this many: callers may stop collecting there.
inline constexpr size_t kCoactivationIdsUsed = kCooccurrenceCap + 1;

class Memory : public std::enable_shared_from_this<Memory> {
 public:
  // Reads nothing from the database; the graph is built by the prewarm thread or on first use.
  Memory(store::CausalStore store, std::string server_label);
  // The last release writes the queued co-activation pairs to the store.
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  store::CausalStore store;
  const std::string server_label;  // "core", "mcp-stdio" or "mcp-http"

  std::mutex graph_mu;
  GraphSlot graph;  // guarded by graph_mu

  std::atomic<uint64_t> graph_generation{0};     // +1 per rebuilt graph swapped in
  std::atomic<uint64_t> graph_patches{0};        // +1 per incremental patch applied
  std::atomic<uint64_t> changes_since_build{0};  // store changes not yet folded into a rebuild
  std::atomic<int64_t> graph_built_at{0};        // when the load of the cached graph began

  std::mutex rebuild_lock;  // serialises rebuilds and the probe's delta phase; try-lock only
  // Set from spawn_prewarm until its thread is done: the first graph is that thread's to build,
  // so a query arriving first answers without it instead of loading one of its own.
  std::atomic<bool> prewarming{false};

  // The edges patched in while a background rebuild loads, to carry onto its graph; `other`
  // notes any other patch, which the new graph cannot take over.
  struct PatchLog {
    std::vector<store::EdgeRow> edges;
    bool other = false;
  };
  std::optional<PatchLog> patch_log;       // guarded by graph_mu; set while a background load runs
  std::atomic<bool> rebuild_running{false};  // a "memory-rebuild" thread is on its way
  // Steady-clock milliseconds before which no background rebuild starts: a load's own duration
  // times kRebuildPause after it ended, so a process that keeps writing spends at most a fifth
  // of a core on rebuilds while its patched graph answers.
  std::atomic<int64_t> rebuild_not_before_ms{0};

  std::mutex cooccurrence_mu;
  std::vector<std::pair<std::string, std::string>>
      cooccurrence_buffer;  // guarded by cooccurrence_mu

  std::mutex write_probe_mu;
  std::optional<WriteProbe> write_probe;  // guarded by write_probe_mu; empty until opened
};

// Work for the prewarm thread before the graph build: the caches of the layers above this one,
// which the first queries lean on while the graph is not built yet.
using PrewarmStep = void (*)(Memory&);

// Starts the detached "memory-prewarm" thread, which holds its own reference while it builds.
void spawn_prewarm(const std::shared_ptr<Memory>& memory, PrewarmStep caches = nullptr);
// The prewarm thread's body: runs `caches` when given, builds the graph unless built or being
// built, then drops `memory`.
void prewarm_graph(std::shared_ptr<Memory> memory, PrewarmStep caches = nullptr);
// Builds the graph when it was never built, no rebuild or probe delta is running and no prewarm
// thread is on its way to build it.
void ensure_graph_built(Memory& memory);

bool graph_needs_build(Memory& memory);
bool graph_is_built(Memory& memory);
size_t graph_node_count(Memory& memory);
bool graph_has_node(Memory& memory, std::string_view node_id);

// Loads a fresh graph outside the graph mutex and swaps it in unless a patch reached the old
// graph meanwhile; then flushes the co-activation buffer. The caller holds rebuild_lock.
void rebuild_graph(Memory& memory);
// rebuild_graph with the load step supplied by the caller, which lets tests interleave patches
// and writes with a load deterministically.
void rebuild_graph_with(Memory& memory, const std::function<Result<hippocampus::Graph>()>& load);
// Rebuilds a built graph after more than 511 changes, or after any change once the graph is 900
// seconds old. Never waits for a rebuild running elsewhere and never builds a first graph.
void refresh_graph_if_stale(Memory& memory);

// What a query calls: a stale graph is rebuilt on a "memory-rebuild" thread while the query
// goes on with the current graph, as it does when a rebuild already runs elsewhere; after one,
// the next waits kRebuildPause times as long as its load took. Edge patches
// made during that load are carried onto the new graph (those already in its snapshot are not);
// any other patch makes it discard the new graph, as rebuild_graph does. A Memory not held by
// a std::shared_ptr, or a thread that cannot start, rebuilds here instead.
void refresh_graph_in_background_if_stale(Memory& memory);
// The background rebuild's body, with the load step supplied by the caller as for
// rebuild_graph_with. The caller holds rebuild_lock.
void rebuild_graph_carrying_patches(Memory& memory,
                                    const std::function<Result<hippocampus::Graph>()>& load);

// Applies `change` to the cached graph under graph_mu and counts a patch; repeats (at most 4
// attempts in all) when a rebuild swapped in a new graph meanwhile. False when no graph is built.
bool patch_graph(Memory& memory, const std::function<void(hippocampus::Graph&)>& change);
// Brings one recorded causal edge into the cached graph: both chunk nodes and the edge. True
// when the graph in place at the end holds it (false with no graph built).
bool apply_edge_to_graph(Memory& memory, const store::EdgeRow& edge);

// Disables, in the cached graph, a causal edge this Memory just retired (the write committed), so
// that reads see the retirement before any probe or rebuild does (an in-memory store has no
// probe). An identical twin still live between the same chunks stays traced: the store says
// what is left live. Nothing happens when no graph is built.
void retire_edge_in_graph(Memory& memory, const store::EdgeEnds& edge);

// Queues every pair (ids[i], ids[j]), i < j, of the chunk ids among `ids` (fact and scope nodes
// have no chunk row to link), keeping at most 4000 queued pairs.
void record_coactivations(Memory& memory, const std::vector<std::string>& ids);
// Writes the queued pairs to cooccurrence_edges: a new pair at 0.2, a repeat +0.05 up to 1.0.
// Failures are silent; a pair that fails does not stop the others.
void flush_cooccurrence(Memory& memory);

}  // namespace tarnwick::memory

// The bypass-write probe: notices writes that reached the database without passing through a
// Memory (another process, another Memory over the same file) by SQLite's data_version, and
// folds them into the cached graph before a graph-backed read. Called from any thread; its state
// lives in the Memory under write_probe_mu.
#pragma once

#include <cstdint>
#include <memory>

#include "core/store/bypass.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {

class Memory;

struct WriteProbe {
  int64_t data_version = 0;  // last value read on `conn`
  int64_t max_edge_id = 0;   // causal edges above this id are not read yet
  int64_t max_fact_id = 0;   // facts above this id are not read yet
  int64_t since = 0;         // start of the last delta read; 0 before the first
  // False until the first delta read over a built graph. A probe opens on first use, which may
  // be long after the graph was loaded: that read starts from the graph's own snapshot (its
  // highest ids, its build time) whatever data_version says, so writes and retirements that
  // came in between are not taken for already seen.
  bool caught_up = false;
  // The probe's own connection to the database file, never written through.
  std::unique_ptr<store::Connection> conn;
};

// Opens the probe on first use (file stores only), builds the graph when it never was, and when
// another connection has committed since the last look (or the probe has not yet caught up with
// the graph's snapshot), reads and applies the delta. Never fails
// to its caller and never waits for a rebuild or another probe.
void probe_bypass_writes(Memory& memory);

// Tells the probe that edge `id`, just written through this Memory, is in the cached graph
// already, so its next look need not read it back. Only an id right after everything read so
// far moves the mark: a gap may hold a write from elsewhere, which the probe still reads.
void note_own_edge(Memory& memory, int64_t id);

// PRAGMA data_version on `conn`.
[[nodiscard]] Result<int64_t> read_data_version(store::Connection& conn);

// Patches the cached graph with a delta and adds its structural changes to changes_since_build.
void apply_bypass_delta(Memory& memory, const store::BypassDelta& delta);

}  // namespace tarnwick::memory

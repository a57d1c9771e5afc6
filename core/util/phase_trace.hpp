// Where a thread's time goes, phase by phase: for finding out what the rare slow calls of a
// long-lived process wait on. Off unless TW_PHASE_TRACE is set in the environment when first
// asked; off, a scope costs one load and a branch. Scopes may nest (a commit inside the
// bookkeeping write, a sync inside the commit): each phase counts its own wall time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/util/clock.hpp"

namespace tarnwick::phase_trace {

enum Phase : uint8_t {
  kCheckout,        // taking a connection from the pool
  kBufferFlush,     // writing buffered bookkeeping at a check-out
  kGateWait,        // held at the write gate while the log starts over
  kBusyWait,        // sleeping in the busy handler for a lock
  kLogWrite,        // writing log frames
  kSync,            // syncing a file
  kUnmap,           // dropping a connection's whole memory map of the database
  kCommit,          // COMMIT of a write transaction
  kBypassProbe,     // looking for writes made outside this process
  kStaleCheck,      // the graph staleness check
  kTokenSeeds,      // seeds from the postings
  kSemanticSeeds,   // seeds from vectors
  kGraphWait,       // waiting for the graph's lock
  kSeedSearch,      // substring seeds in the graph
  kSpread,          // spreading activation
  kReadSpread,      // reading the spread's result
  kFactItems,       // loading activated facts
  kEdgeItems,       // loading activated edges
  kFallback,        // the pipeline without the graph
  kAudit,           // the recall's audit row and access counts
  kAccessBumps,     // access-count updates of buffered edge ids
  kAuditPrune,      // the audit trail's retention
  kRender,          // rendering the answer
  kPhaseCount
};

struct Totals {
  std::array<int64_t, kPhaseCount> ns{};
  std::array<uint32_t, kPhaseCount> calls{};
};

bool enabled();
// This thread's totals since its last reset.
Totals& totals();
void reset();
std::string_view name(Phase phase);

// Adds its lifetime to `phase` of this thread's totals.
class Scope {
 public:
  explicit Scope(Phase phase) : phase_(phase), start_(enabled() ? clock::monotonic_ns() : 0) {}
  ~Scope() {
    if (start_ != 0) add(phase_, clock::monotonic_ns() - start_);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  static void add(Phase phase, int64_t ns) {
    Totals& t = totals();
    t.ns[phase] += ns;
    ++t.calls[phase];
  }

 private:
  Phase phase_;
  int64_t start_;
};

}  // namespace tarnwick::phase_trace

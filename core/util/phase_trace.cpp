/*
 * Backs the phase tracer with three things: a cached environment switch, per-thread totals that
 * Scope adds to, and the printable name of each phase.
 */
#include "core/util/phase_trace.hpp"

#include <cstdlib>
#include <iterator>

namespace tarnwick::phase_trace {

bool enabled() {
  // Read once, at the first call from any thread; later changes to the environment are ignored.
  static const bool on = std::getenv("TW_PHASE_TRACE") != nullptr;
  return on;
}

Totals& totals() {
  // One Totals per thread, so Scope::add needs no locking.
  thread_local Totals t;
  return t;
}

void reset() { totals() = Totals{}; }

std::string_view name(Phase phase) {
  static constexpr std::string_view kNames[] = {
      "checkout",    "buffer_flush", "gate_wait",   "busy_wait",  "log_write",  "sync",
      "unmap",       "commit",       "bypass_probe", "stale_check", "token_seeds", "semantic",
      "graph_wait",  "seed_search",  "spread",      "read_spread", "fact_items", "edge_items",
      "fallback",    "audit",        "access_bumps", "audit_prune", "render"};
  // Keeps the name table in step with Phase: adding a phase to one without the other fails to
  // compile.
  static_assert(std::size(kNames) == kPhaseCount);
  return phase < kPhaseCount ? kNames[phase] : std::string_view("?");
}

}  // namespace tarnwick::phase_trace

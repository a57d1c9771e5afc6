/*
 * Reads the wall clock unless a test has pinned it through ScopedFakeClock. The guard swaps a
 * process-wide atomic override and restores the previous value when destroyed, so guards can nest.
 */
#include "core/util/clock.hpp"

#include <atomic>
#include <chrono>
#include <limits>

namespace tarnwick::clock {
namespace {

// The minimum int64 marks the unset state, so any other value can be pinned, zero and negative
// seconds included.
constexpr int64_t kNoOverride = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_override{kNoOverride};

}  // namespace

int64_t now_unix() {
  int64_t o = g_override.load(std::memory_order_relaxed);
  if (o != kNoOverride) return o;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t now_unix_ms() {
  int64_t o = g_override.load(std::memory_order_relaxed);
  // The override is held in whole seconds: pinning 12 reads as 12000 ms.
  if (o != kNoOverride) return o * 1000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// exchange returns the override that was in force before, possibly kNoOverride, and the destructor
// restores it.
ScopedFakeClock::ScopedFakeClock(int64_t unix_seconds)
    : previous_(g_override.exchange(unix_seconds)) {}

ScopedFakeClock::~ScopedFakeClock() { g_override.store(previous_); }

void ScopedFakeClock::set(int64_t unix_seconds) { g_override.store(unix_seconds); }

void ScopedFakeClock::advance(int64_t seconds) { g_override.fetch_add(seconds); }

}  // namespace tarnwick::clock

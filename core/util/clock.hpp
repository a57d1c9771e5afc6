// Wall and monotonic clocks, replaceable in tests. Safe from any thread.
#pragma once

#include <cstdint>

namespace tarnwick::clock {

// Unix seconds (UTC), or the test override when one is set.
int64_t now_unix();
// Unix milliseconds (UTC), following the same override (override seconds * 1000).
int64_t now_unix_ms();
// Monotonic nanoseconds since an arbitrary start; never goes back.
int64_t monotonic_ns();

// Elapsed time since construction, on the monotonic clock.
class Timer {
 public:
  Timer() : start_(monotonic_ns()) {}
  int64_t elapsed_ns() const { return monotonic_ns() - start_; }
  double elapsed_ms() const { return static_cast<double>(elapsed_ns()) / 1e6; }
  double elapsed_us() const { return static_cast<double>(elapsed_ns()) / 1e3; }

 private:
  int64_t start_;
};

// Pins now_unix() to `unix_seconds` for the life of the guard (tests only).
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(int64_t unix_seconds);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  void set(int64_t unix_seconds);
  void advance(int64_t seconds);

 private:
  int64_t previous_;
};

}  // namespace tarnwick::clock

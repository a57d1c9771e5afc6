#include "core/store/busy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "core/util/phase_trace.hpp"

namespace tarnwick::store {

namespace {

using Clock = std::chrono::steady_clock;

// The first retry comes after kFirstStepUs; each step doubles up to kLongestStepUs.
constexpr int64_t kFirstStepUs = 50;
constexpr int64_t kLongestStepUs = 1000;

// Time slept so far in the current wait. A thread waits on one lock at a time, and SQLite calls
// the handler with count 0 at the start of each wait. As with SQLite's own handler only the sleeps
// count, not the work between them: a checkpoint that waits for the write lock, copies the log and
// then waits for readers gets the whole timeout for its wait for readers too.
thread_local int64_t t_slept_us = 0;

uint32_t jitter() {
  thread_local std::minstd_rand rng(static_cast<uint32_t>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<uint64_t>(Clock::now().time_since_epoch().count())));
  return static_cast<uint32_t>(rng());
}

int on_busy(void* arg, int count) {
  const int64_t timeout_us = int64_t{reinterpret_cast<intptr_t>(arg)} * 1000;
  if (count == 0) t_slept_us = 0;
  if (t_slept_us >= timeout_us) return 0;
  const int64_t step_us = std::min(kLongestStepUs, kFirstStepUs << std::min(count, 5));
  // Up to a quarter more, so that waiters of several processes do not retry in step.
  const int64_t jittered_us = step_us + static_cast<int64_t>(jitter() % (step_us / 4 + 1));
  const Clock::time_point before = Clock::now();
  const phase_trace::Scope sleeping(phase_trace::kBusyWait);
  std::this_thread::sleep_for(
      std::chrono::microseconds(std::min(jittered_us, timeout_us - t_slept_us)));
  // What was really slept: on a loaded machine a sleep overruns, and the timeout is wall time.
  t_slept_us += std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count());
  return 1;
}

}  // namespace

int set_busy_wait(sqlite3* db, int timeout_ms) {
  if (timeout_ms <= 0) return sqlite3_busy_handler(db, nullptr, nullptr);
  return sqlite3_busy_handler(db, &on_busy,
                              reinterpret_cast<void*>(static_cast<intptr_t>(timeout_ms)));
}

}  // namespace tarnwick::store

#include "core/store/fork_gate.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/util/log.hpp"

namespace tarnwick::store {

namespace {

// SQLite keeps its mutexes and its records of the file locks each connection holds in the
// process's memory; a child inherits them as the other threads left them at the fork, without
// the threads and without the locks themselves. A connection of the child that meets such a
// record waits for ever on a mutex, is refused a lock nobody holds, or reads a log it holds no
// lock on. So fork() waits until every thread has left its store calls.

// The low bits count the threads inside; this bit is set from a fork's preparation until it is
// over. A thread entering sees the bit in the same atomic step that counts it, so either the fork
// waits for it or it waits for the fork.
constexpr uint64_t kForking = uint64_t{1} << 63;

// A store call that waited this long for a fork goes ahead of it (the fork then waits for it in
// turn). Only a thread holding a lock that one inside waits for waits that long: this ends what
// would otherwise be a deadlock.
constexpr auto kEntryWait = std::chrono::seconds(5);

struct Gate {
  std::atomic<uint64_t> state{0};
  std::mutex mu;
  std::condition_variable cv;  // a thread left while a fork waits, or a fork is over
  int forkers = 0;             // guarded by mu: threads preparing or running a fork
  Gate* parents = nullptr;     // in a child: the gate it inherited, kept but never used
};

// Replaced by a fresh gate in a child: the parent's is held by the forking thread and its
// condition may count waiters that do not exist there.
std::atomic<Gate*> g_gate{nullptr};

// The gate entries of this thread; only the outermost one counts in the gate.
thread_local int t_depth = 0;

struct Hook {
  void (*prepare)();
  void (*in_parent)();
  void (*in_child)();
};
std::mutex g_hooks_mu;  // held across fork()
std::array<Hook, 4> g_hooks{};
int g_hook_count = 0;  // guarded by g_hooks_mu

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

Gate& gate() {
  if (Gate* g = g_gate.load(std::memory_order_acquire)) return *g;
  static const bool installed = [] {
    g_gate.store(new Gate(), std::memory_order_release);
    return ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }();
  (void)installed;
  return *g_gate.load(std::memory_order_acquire);
}

void leave(Gate& g) {
  if ((g.state.fetch_sub(1) & kForking) == 0) return;
  std::lock_guard lock(g.mu);
  g.cv.notify_all();
}

bool enter_now(Gate& g) {
  if ((g.state.fetch_add(1) & kForking) == 0) return true;
  leave(g);
  return false;
}

void enter_waiting(Gate& g) {
  const auto deadline = std::chrono::steady_clock::now() + kEntryWait;
  while (!enter_now(g)) {
    std::unique_lock lock(g.mu);
    if (!g.cv.wait_until(lock, deadline, [&] { return (g.state.load() & kForking) == 0; })) {
      g.state.fetch_add(1);
      lock.unlock();
      log::warn("tarnwick::store", "a store call went ahead of a fork that kept it waiting",
                {{"waited_ms", std::chrono::milliseconds(kEntryWait).count()}});
      return;
    }
  }
}

void before_fork() {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  ++g.forkers;
  g.state.fetch_or(kForking);
  // A thread forking from inside a store call counts itself.
  const uint64_t own = t_depth > 0 ? 1 : 0;
  g.cv.wait(lock, [&] { return (g.state.load() & ~kForking) == own; });
  lock.release();  // until the fork is over, in both processes
  g_hooks_mu.lock();
  for (int i = 0; i < g_hook_count; ++i) g_hooks[i].prepare();
}

void after_fork_in_parent() {
  for (int i = g_hook_count; i-- > 0;) g_hooks[i].in_parent();
  g_hooks_mu.unlock();
  Gate& g = *g_gate.load();
  if (--g.forkers == 0) g.state.fetch_and(~kForking);
  g.cv.notify_all();
  g.mu.unlock();
}

void after_fork_in_child() {
  for (int i = g_hook_count; i-- > 0;) g_hooks[i].in_child();
  g_hooks_mu.unlock();
  auto* fresh = new Gate();
  fresh->state.store(t_depth > 0 ? 1 : 0);
  fresh->parents = g_gate.load();  // left as it is
  g_gate.store(fresh, std::memory_order_release);
}

}  // namespace

StoreCall::StoreCall() {
  if (t_depth++ > 0) return;
  enter_waiting(gate());
}

StoreCall::~StoreCall() {
  if (!held_ || --t_depth > 0) return;
  leave(*g_gate.load(std::memory_order_acquire));
}

StoreCall::StoreCall(StoreCall&& other) noexcept : held_(std::exchange(other.held_, false)) {}

std::optional<StoreCall> StoreCall::try_enter() {
  if (t_depth == 0 && !enter_now(gate())) return std::nullopt;
  ++t_depth;
  return StoreCall(Entered{});
}

bool wait_for_fork(int timeout_ms) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  return g.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return (g.state.load() & kForking) == 0; });
}

void hold_across_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
  (void)gate();
  std::lock_guard hold(g_hooks_mu);
  if (g_hook_count < static_cast<int>(g_hooks.size())) {
    g_hooks[g_hook_count++] = Hook{prepare, in_parent, in_child};
  }
}

}  // namespace tarnwick::store

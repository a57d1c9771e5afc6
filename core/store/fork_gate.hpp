// The fork gate: fork() waits until no thread of the process is inside SQLite for one of our
// stores, and a store call that begins while a fork is under way waits for it. A child then
// inherits no SQLite lock, mutex or transaction of another thread, and can open its own store on
// the same file. Safe from any thread; a StoreCall belongs to the thread that made it.
#pragma once

#include <optional>

namespace tarnwick::store {

// Holds fork() back while it lives. Re-entrant: a thread already inside passes straight in, even
// while a fork waits, and a thread that forks from inside waits only for the others. Every use
// of a connection (a checkout, an open, a close, a checkpoint) runs under one. Take it before any
// lock under which a store call happens: a call waiting at the gate must hold nothing that a
// thread already inside may wait for.
class StoreCall {
 public:
  StoreCall();
  ~StoreCall();
  StoreCall(StoreCall&& other) noexcept;
  StoreCall& operator=(StoreCall&&) = delete;
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  // Enters without waiting; none while a fork is under way.
  static std::optional<StoreCall> try_enter();

 private:
  struct Entered {};
  explicit StoreCall(Entered) {}

  bool held_ = true;
};

// Waits until no fork is under way, for at most `timeout_ms`; true when none is.
bool wait_for_fork(int timeout_ms);

// Makes fork() run `prepare` once every store call has left, and right after the fork
// `in_parent` in the parent and `in_child` in the child: for a lock of ours that store calls take,
// held across the fork so that a child never inherits it held. At most a handful per process;
// registered for the life of the process.
void hold_across_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)());

}  // namespace tarnwick::store

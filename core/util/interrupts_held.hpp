// Holds SIGINT, SIGTERM and SIGHUP back on the calling thread for a scope, so that a file or
// folder made inside it is registered for removal (RemoveOnInterrupt) before such a signal can
// end the process: one that comes meanwhile is delivered when the scope ends. On the thread that
// takes these signals (see InterruptCleanup) that suffices; the program's other threads have them
// blocked from their start, and there the scope is counted instead: a handler running meanwhile
// waits a moment for every counted scope to end before it looks at what is registered, and a
// scope that begins once a handler has begun never returns, so nothing is made that the handler
// could miss. Safe from any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace tarnwick::util {

// The scopes holding the signals back now, on every thread of the process.
inline std::atomic<int> g_interrupts_held{0};

// The process whose handler is removing what is registered (0: none); the process ends with it.
// Set before the handler counts the held scopes, and read by a scope after counting itself (both
// sequentially consistent): either the handler waits for the scope, or the scope sees it closing.
// A child forked meanwhile has a pid of its own and goes on.
inline std::atomic<pid_t> g_interrupts_closing{0};

class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    active_ = ::pthread_sigmask(SIG_BLOCK, &held, &before_) == 0;
    g_interrupts_held.fetch_add(1);
    const pid_t closing = g_interrupts_closing.load();
    if (closing != 0 && closing == ::getpid()) {
      // The handler may be past the place what is made here would be registered in: make
      // nothing, and wait, the signals held, for the process to end.
      g_interrupts_held.fetch_sub(1);
      for (;;) ::pause();
    }
  }
  ~InterruptsHeld() {
    // Uncounted before a signal held here can be taken, so its handler waits for no scope of
    // this thread's.
    g_interrupts_held.fetch_sub(1);
    if (active_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t before_{};
  bool active_ = false;
};

}  // namespace tarnwick::util

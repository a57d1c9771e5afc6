// Holds SIGINT, SIGTERM and SIGHUP back on the calling thread for a scope, so that a file or
// folder made inside it is registered for removal (RemoveOnInterrupt) before such a signal can
// end the process: one that comes meanwhile is delivered when the scope ends. Calling thread only,
// which suffices on the thread that takes these signals (see InterruptCleanup); the program's
// other threads have them blocked from their start.
#pragma once

#include <signal.h>

namespace tarnwick::util {

class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    active_ = ::pthread_sigmask(SIG_BLOCK, &held, &before_) == 0;
  }
  ~InterruptsHeld() {
    if (active_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t before_{};
  bool active_ = false;
};

}  // namespace tarnwick::util

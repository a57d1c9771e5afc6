// Waiting for a forked child under a hang guard, so that a deadlock in the child fails a test
// instead of stalling it. Call from the thread that forked.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace tarnwick::testing {

// The exit code of `pid`; -1 when it did not exit normally, -2 when it was still running after
// `guard` (it is then killed, with its process group when it leads one).
inline int wait_guarded(pid_t pid, std::chrono::seconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarnwick::testing

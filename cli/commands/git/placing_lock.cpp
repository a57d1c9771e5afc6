#include "cli/commands/git/placing_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

#include "cli/commands/git/files.hpp"
#include "core/util/interrupts_held.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a lock whose folder was taken away meanwhile is taken again from the name.
constexpr int kMaxStartOvers = 16;

constexpr std::chrono::milliseconds kPlacingWait = std::chrono::seconds(30);
std::atomic<int64_t> g_placing_wait_ms{kPlacingWait.count()};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::chrono::milliseconds placing_wait() {
  return std::chrono::milliseconds(g_placing_wait_ms.load(std::memory_order_relaxed));
}

void set_placing_wait_for_testing(std::chrono::milliseconds wait) {
  g_placing_wait_ms.store(wait.count() > 0 ? wait.count() : kPlacingWait.count(),
                          std::memory_order_relaxed);
}

Result<PlacingLock> PlacingLock::take(const fs::path& state, bool create) {
  const std::chrono::milliseconds max_wait = placing_wait();
  const Clock::time_point deadline = Clock::now() + max_wait;
  for (int start = 0;; ++start) {
    util::UniqueFd fd;
    bool made = false;
    bool locked = false;
    util::RemoveOnInterrupt on_signal;
    {
      // A folder this mkdir makes is this command's own only if no other has locked it before
      // this one could: the lock is tried at once, and the folder registered before a signal can
      // end the process. Another command that locked it first may be filling it by now.
      const util::InterruptsHeld held;
      made = create && ::mkdir(state.c_str(), 0777) == 0;
      fd.reset(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (made && fd.get() >= 0) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
          locked = true;
        } else if (errno == EWOULDBLOCK) {
          made = false;
        }
        if (made) on_signal = util::RemoveOnInterrupt(state, util::Leftover::kFolder);
      }
    }
    if (fd.get() < 0) return PlacingLock(util::UniqueFd(), made, std::move(on_signal));
    if (!locked && !made) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const Status waited =
          flock_waiting(fd.get(), state, std::max(left, std::chrono::milliseconds(0)));
      if (!waited.ok() && waited.error().code() == ErrorCode::kBusy) {
        return Error(ErrorCode::kBusy,
                     fmt::format("{} is still locked by another process after {} ms",
                                 state.string(), max_wait.count()));
      }
      // No flock here (NFS carries it out as a lock on the whole file, which a folder open for
      // reading cannot take): the placing goes on unlocked.
      if (!waited.ok()) return PlacingLock(util::UniqueFd(), false, util::RemoveOnInterrupt());
      locked = true;
    }
    if (!locked) return PlacingLock(util::UniqueFd(), made, std::move(on_signal));
    struct stat locked_st {};
    struct stat named_st {};
    const bool still_there = ::fstat(fd.get(), &locked_st) == 0 &&
                             ::stat(state.c_str(), &named_st) == 0 &&
                             same_file(locked_st, named_st);
    if (still_there) return PlacingLock(std::move(fd), made, std::move(on_signal));
    if (start + 1 >= kMaxStartOvers) {
      return Error(ErrorCode::kBusy,
                   fmt::format("{} kept being made anew by other processes while this one "
                               "waited for it",
                               state.string()));
    }
  }
}

}  // namespace tarnwick::cli::commands::git

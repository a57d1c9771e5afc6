// The lock that commands placing a store (clone, checkout) take in turn: an exclusive flock on
// the store's state folder "<db>.vq", which is the program's own. The folder the store lies in is
// the user's, and scripts lock such folders with flock(1) themselves. Belongs to one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <utility>

#include "core/util/interrupt_cleanup.hpp"
#include "core/util/result.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::git {

// How long a placing command waits for the lock: 30 s unless a test set another.
std::chrono::milliseconds placing_wait();
// Sets placing_wait() for the whole process (0: back to 30 s). Tests only.
void set_placing_wait_for_testing(std::chrono::milliseconds wait);

class PlacingLock {
 public:
  // Locks the state folder `state`, waiting at most placing_wait() in all: still held by another
  // after that is kBusy, "<state> is still locked by another process after <n> ms". Once locked,
  // the name must still lead to the folder locked (another command may have removed the folder it
  // had made while this one waited); otherwise it starts over from the name. With `create`, a
  // missing folder is made first (mode 0777 before the umask). Where the folder cannot be opened
  // or its file system has no such locks, the lock is held unlocked.
  [[nodiscard]] static Result<PlacingLock> take(const std::filesystem::path& state, bool create);

  // Whether this lock's own mkdir made the folder and no other command has had it since: only
  // then is it the caller's to remove should it fail. Such a folder is also removed should a
  // signal end the process before keep().
  bool made() const { return made_; }
  // The folder is whole: it stays should a signal end the process from now on.
  void keep() { on_signal_.release(); }

 private:
  PlacingLock(util::UniqueFd fd, bool made, util::RemoveOnInterrupt on_signal)
      : fd_(std::move(fd)), made_(made), on_signal_(std::move(on_signal)) {}

  util::UniqueFd fd_;  // closing it releases the lock
  bool made_;
  util::RemoveOnInterrupt on_signal_;
};

}  // namespace tarnwick::cli::commands::git

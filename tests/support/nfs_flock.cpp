#include "tests/support/nfs_flock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_nfs_rules{0};

}  // namespace

// Every flock of the binary, ours and the code's under test, comes here.
extern "C" int flock(int fd, int operation) noexcept {
  if (g_nfs_rules.load() > 0 && (operation & LOCK_EX) != 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace tarnwick::testing {

NfsFlockRules::NfsFlockRules() { ++g_nfs_rules; }
NfsFlockRules::~NfsFlockRules() { --g_nfs_rules; }

}  // namespace tarnwick::testing

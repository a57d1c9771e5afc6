#include "tests/support/accept_faults.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_error{0};
std::atomic<int> g_remaining{0};
std::atomic<int> g_failed{0};

// True when this call is to fail; takes one of the remaining failures.
bool take_failure() {
  int left = g_remaining.load();
  while (left != 0) {
    if (left < 0 || g_remaining.compare_exchange_weak(left, left - 1)) {
      ++g_failed;
      return true;
    }
  }
  return false;
}

}  // namespace

// Every accept of the binary, ours and the code's under test, comes here.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  if (take_failure()) {
    errno = g_error.load();
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, 0));
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (take_failure()) {
    errno = g_error.load();
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
}

namespace tarnwick::testing {

AcceptFaults::AcceptFaults(int error, int count) {
  g_failed = 0;
  g_error = error;
  g_remaining = count;
}
AcceptFaults::~AcceptFaults() { stop(); }

int AcceptFaults::failed() const { return g_failed.load(); }
int AcceptFaults::remaining() const { return g_remaining.load(); }
void AcceptFaults::stop() { g_remaining = 0; }

}  // namespace tarnwick::testing

#include "core/util/interrupt_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/util/interrupts_held.hpp"

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

// A place's life: free -> filling (the registering thread writes the fields) -> armed (the
// fields are whole) -> free again on release(). A handler reads a place of its own process only
// once it has moved it from armed to removing, and no thread of that process moves it on from
// there: the process ends with the handler, so a place being read is never freed or filled again.
enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2, kRemoving = 3 };

// One registered path; its fields are written only while it is filling.
struct Slot {
  std::atomic<int> state{kFree};
  // The process that registered the path. Within one process it only ever becomes that
  // process's pid, so a handler may read it before claiming the place.
  std::atomic<pid_t> owner{0};
  Leftover kind = Leftover::kFile;
  int dir = AT_FDCWD;  // the folder `path` is relative to, or AT_FDCWD for an absolute path
  char path[PATH_MAX] = {};
};

Slot g_slots[kMaxLeftovers];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxFolderDepth = 8;
// How long a handler waits at most for other threads' held scopes to end.
constexpr int kHeldWaitMs = 1000;

// The thread that armed the clean-up and takes these signals (0: none), with its process: a
// handler that finds itself on another thread of that process hands the signal over.
std::atomic<pid_t> g_taker_pid{0};
std::atomic<pid_t> g_taker_tid{0};

// Removes everything below the folder open as `dir`. Entries removed while the folder is read
// can make a pass skip others, so passes go on until one removes nothing.
void remove_below(int dir, int depth) {
  alignas(dirent64) char buffer[2048];
  for (int pass = 0; pass < 16; ++pass) {
    bool removed = false;
    if (::lseek(dir, 0, SEEK_SET) != 0) return;
    for (;;) {
      const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (entry->d_type != DT_DIR && ::unlinkat(dir, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (depth >= kMaxFolderDepth) continue;
        const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        remove_below(sub, depth + 1);
        ::close(sub);
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

// `path` with `suffix` appended, into `out`; false when it does not fit.
bool with_suffix(const char* path, const char* suffix, char (&out)[PATH_MAX + 16]) {
  const size_t a = std::strlen(path);
  const size_t b = std::strlen(suffix);
  if (a + b + 1 > sizeof out) return false;
  std::memcpy(out, path, a);
  std::memcpy(out + a, suffix, b + 1);
  return true;
}

void remove_leftover(const Slot& slot) {
  switch (slot.kind) {
    case Leftover::kFile:
      ::unlinkat(slot.dir, slot.path, 0);
      return;
    case Leftover::kDatabase: {
      ::unlinkat(slot.dir, slot.path, 0);
      char companion[PATH_MAX + 16];
      for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        if (with_suffix(slot.path, suffix, companion)) ::unlinkat(slot.dir, companion, 0);
      }
      return;
    }
    case Leftover::kFolder: {
      const int dir =
          ::openat(slot.dir, slot.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir >= 0) {
        remove_below(dir, 0);
        ::close(dir);
      }
      ::unlinkat(slot.dir, slot.path, AT_REMOVEDIR);
      return;
    }
  }
}

// Takes a free place for `path` (relative to `dir`); -1 when there is none or it does not fit.
int arm_slot(int dir, const std::string& path, Leftover kind) {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxLeftovers; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      continue;
    }
    Slot& slot = g_slots[i];
    slot.owner.store(::getpid(), std::memory_order_relaxed);
    slot.kind = kind;
    slot.dir = dir;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(kArmed, std::memory_order_release);
    return i;
  }
  return -1;
}

extern "C" void on_interrupt(int sig) {
  const int saved_errno = errno;
  const pid_t self = ::getpid();
  // The program's own threads never take these signals, but a library's thread can. Holding them
  // back works on the thread that armed the clean-up: there the signal waits for a held scope to
  // end, while here it could end the process between a make and its registering. A forked child
  // has a pid of its own and takes its signals itself.
  const pid_t taker = g_taker_tid.load();
  if (taker != 0 && g_taker_pid.load() == self && taker != ::gettid() &&
      ::tgkill(self, taker, sig) == 0) {
    errno = saved_errno;
    return;
  }
  // A thread started with these signals blocked cannot hold them back: its make-and-register
  // scope is counted instead, and waited for here a moment, so that what it made is registered
  // before the table is read. Scopes last as long as a mkdir or an open; the wait is bounded
  // should a thread stall in one. Closing first: a scope that begins from here on sees it and
  // makes nothing, as the table may be read past the place it would take.
  g_interrupts_closing.store(self);
  for (int waited = 0; waited < kHeldWaitMs && g_interrupts_held.load() > 0; ++waited) {
    const struct timespec step {0, 1'000'000};
    ::nanosleep(&step, nullptr);
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kArmed) continue;
    if (slot.owner.load(std::memory_order_relaxed) != self) continue;  // a parent's, before fork
    int expected = kArmed;
    if (slot.state.compare_exchange_strong(expected, kRemoving)) remove_leftover(slot);
  }
  // The default action, delivered once this handler returns (the signal is blocked until then).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// Whether the calling thread takes SIGINT, SIGTERM and SIGHUP (a thread started blocked never
// does; one that holds them back now is taken for such a thread).
bool takes_interrupts() {
  sigset_t mask;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return false;
  for (const int sig : kSignals) {
    if (sigismember(&mask, sig) == 1) return false;
  }
  return true;
}

std::mutex g_scope_mu;
int g_scope_depth = 0;                     // guarded by g_scope_mu
thread_local int t_scope_depth = 0;        // this thread's scopes; guarded by g_scope_mu
struct sigaction g_saved[std::size(kSignals)];  // guarded by g_scope_mu
bool g_installed[std::size(kSignals)] = {};     // guarded by g_scope_mu

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const fs::path& path, Leftover kind) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (!ec) slot_ = arm_slot(AT_FDCWD, full.native(), kind);
}

RemoveOnInterrupt::RemoveOnInterrupt(int dir, std::string_view name, Leftover kind) {
  if (dir == AT_FDCWD) {
    *this = RemoveOnInterrupt(fs::path(name), kind);
  } else {
    slot_ = arm_slot(dir, std::string(name), kind);
  }
}

RemoveOnInterrupt::RemoveOnInterrupt(RemoveOnInterrupt&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

RemoveOnInterrupt& RemoveOnInterrupt::operator=(RemoveOnInterrupt&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

RemoveOnInterrupt::~RemoveOnInterrupt() { release(); }

void RemoveOnInterrupt::release() {
  if (slot_ < 0) return;
  Slot& slot = g_slots[slot_];
  slot_ = -1;
  int expected = kArmed;
  if (slot.state.compare_exchange_strong(expected, kFree)) return;
  // Claimed by a handler. One of this process removes what the place names, on another thread,
  // and ends the process once done: the place must stay as it is until then. One of the parent
  // this process was forked from is no reader here.
  if (slot.owner.load(std::memory_order_relaxed) != ::getpid()) {
    slot.state.store(kFree);
    return;
  }
  for (;;) ::pause();
}

InterruptCleanup::InterruptCleanup() {
  std::lock_guard lock(g_scope_mu);
  const bool no_taker = g_taker_tid.load() == 0 || g_taker_pid.load() != ::getpid();
  if (t_scope_depth++ == 0 && no_taker && takes_interrupts()) {
    g_taker_pid.store(::getpid());
    g_taker_tid.store(::gettid());
  }
  if (g_scope_depth++ > 0) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    g_installed[i] = false;
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    const bool by_default =
        (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!by_default) continue;
    struct sigaction ours {};
    ours.sa_handler = on_interrupt;
    sigemptyset(&ours.sa_mask);
    for (const int other : kSignals) sigaddset(&ours.sa_mask, other);
    ours.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &ours, &g_saved[i]) == 0) g_installed[i] = true;
  }
}

InterruptCleanup::~InterruptCleanup() {
  std::lock_guard lock(g_scope_mu);
  // A thread that goes on past its last scope may end: no signal is handed to it from then on.
  if (--t_scope_depth == 0 && g_taker_tid.load() == ::gettid() &&
      g_taker_pid.load() == ::getpid()) {
    g_taker_tid.store(0);
  }
  if (--g_scope_depth > 0) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_saved[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace tarnwick::util

// What the program's own work would leave behind if a signal ended it: paths registered here (a
// private copy, a temp file, a staging folder) are removed on SIGINT, SIGTERM and SIGHUP before
// the process ends. Registering is safe from any thread; the removal runs in the signal handler
// and makes async-signal-safe calls only.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick::util {

// How a registered path is removed: the file alone; a database file with the files SQLite keeps
// beside it ("-journal", "-wal", "-shm"); a folder with all it holds (links in it are removed,
// never followed).
enum class Leftover { kFile, kDatabase, kFolder };

// At most this many paths are registered at once; a registration past it is passed over.
inline constexpr int kMaxLeftovers = 64;

// Registers `path` (made absolute) for removal should an interrupting signal end the process
// while this object lives. Going away removes nothing: the owner removes or keeps the path as it
// would anyway. Only the process that registered a path removes it (not a forked child).
class RemoveOnInterrupt {
 public:
  RemoveOnInterrupt() = default;
  RemoveOnInterrupt(const std::filesystem::path& path, Leftover kind);
  // `name` in the folder open as `dir` (AT_FDCWD: the working folder), removed through that
  // descriptor, so no path is resolved again: the folder must stay open while this lives.
  RemoveOnInterrupt(int dir, std::string_view name, Leftover kind);
  RemoveOnInterrupt(RemoveOnInterrupt&& other) noexcept;
  RemoveOnInterrupt& operator=(RemoveOnInterrupt&& other) noexcept;
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
  ~RemoveOnInterrupt();

  // Forgets the path now (it was renamed into place, say). Should a handler on another thread be
  // removing it already, this never returns: the process ends once the handler is done.
  void release();

 private:
  int slot_ = -1;
};

// Held by a command for its whole run (cli::run holds one): SIGINT, SIGTERM and SIGHUP whose
// action is the default get a handler that removes what is registered, then ends the process by
// the same signal with its default action, so the exit status is what it would have been (130
// for Ctrl-C at a shell). A signal that is ignored or that the host handles (an embedding
// interpreter's own handler) is left alone. Once a handler has begun, a make-and-register
// (InterruptsHeld) that starts on another thread never returns, so nothing is made that the
// handler would miss. Scopes nest; the outermost puts the previous actions back when it goes.
// The first thread to hold a scope while it takes these signals is where the handler runs: the
// program's own threads start with them blocked (start_thread), and a handler that finds itself
// on any other thread (a library's) hands the signal to that one and returns, so a scope that
// holds them back there (InterruptsHeld) keeps one pending until it ends.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

}  // namespace tarnwick::util

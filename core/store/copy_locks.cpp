#include "core/store/copy_locks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "core/util/clock.hpp"

namespace tarnwick::store {
namespace {

// How a copy made by hand stays consistent while other processes use the store. SQLite's unix
// layer locks bytes of the database file and of the shared-memory index with POSIX record locks;
// the same byte ranges are locked here as open-file-description locks, which conflict with those
// of every other process (and are not dropped when this process closes some other descriptor of
// the file). Each is a read lock, so readers and writers that only read go on:
// - the database file, as SQLite takes SHARED: a read lock on the pending byte, then on the
//   shared range, then the pending byte let go (a writer holding the pending byte is waiting for
//   readers to leave, and no new reader may come in meanwhile). A writer in rollback-journal mode
//   needs an exclusive lock to write the database file, so the file holds still; nobody can roll
//   a hot journal back or leave WAL mode either.
// - the index, where one exists: the checkpoint lock, so no checkpoint writes pages of the log
//   into the database file while it is read; and the first reader slot, as a reader of the log
//   holds it, so no writer starts the log over from its beginning (that needs every slot but the
//   first exclusively), which would overwrite frames while they are read. Frames a writer appends
//   meanwhile do no harm: recovering the copied log keeps only whole commits whose checksums chain.
// The index is never created here: where none exists no process has the store open in WAL mode,
// and a process that opens it meanwhile changes the index's presence, which the caller looks for.
constexpr off_t kCopyPendingByte = 0x40000000;
constexpr off_t kCopySharedFirst = kCopyPendingByte + 2;
constexpr off_t kCopySharedBytes = 510;
constexpr off_t kCopyIndexLocks = 120;                       // the index's first lock byte
constexpr off_t kCopyCheckpointByte = kCopyIndexLocks + 1;   // its checkpoint lock
constexpr off_t kCopyFirstReaderByte = kCopyIndexLocks + 4;  // its reader slot 1 (slot 0 at +3)

enum class LockTry { kTaken, kBusy, kFailed };

// Sets (or, with F_UNLCK, lets go) a lock on `len` bytes at `start` of the file open as `fd`,
// owned by that open-file description. kBusy where another holder's lock conflicts.
LockTry set_copy_lock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return LockTry::kTaken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? LockTry::kBusy : LockTry::kFailed;
  }
}

void let_copy_lock_go(int fd, off_t start, off_t len) {
  (void)set_copy_lock(fd, F_UNLCK, start, len);
}

Error copy_lock_error(const std::filesystem::path& shown, int err) {
  return Error(ErrorCode::kIo,
               fmt::format("cannot lock {}: {}", shown.string(), std::strerror(err)));
}

}  // namespace

Result<FileId> file_id(int fd, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error(ErrorCode::kIo,
                 fmt::format("cannot read {}: {}", shown.string(), std::strerror(errno)));
  }
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> file_id_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

Result<util::UniqueFd> open_beside(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return util::UniqueFd();
    if (errno == ELOOP) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("{} is not a regular file", path));
    }
    return Error(ErrorCode::kIo, fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error(ErrorCode::kIo, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("{} is not a regular file", path));
  }
  return fd;
}

CopyLocks::CopyLocks(int db, util::UniqueFd index_fd, std::optional<FileId> index)
    : db_(db), index_fd_(std::move(index_fd)), index_(index) {}

CopyLocks::CopyLocks(CopyLocks&& other) noexcept
    : db_(std::exchange(other.db_, -1)),
      index_fd_(std::move(other.index_fd_)),
      index_(other.index_) {}

CopyLocks::~CopyLocks() {
  // Closing the index's descriptor lets its locks go; the database file's stays open.
  if (db_ >= 0) let_copy_lock_go(db_, kCopySharedFirst, kCopySharedBytes);
}

Result<CopyLocks> CopyLocks::take(int db, const std::string& db_file,
                                  const std::filesystem::path& shown, int wait_ms) {
  const int64_t deadline = clock::monotonic_ns() + int64_t{wait_ms} * 1'000'000;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    LockTry got = set_copy_lock(db, F_RDLCK, kCopyPendingByte, 1);
    if (got == LockTry::kTaken) {
      got = set_copy_lock(db, F_RDLCK, kCopySharedFirst, kCopySharedBytes);
      const int err = errno;
      let_copy_lock_go(db, kCopyPendingByte, 1);
      if (got == LockTry::kFailed) return copy_lock_error(shown, err);
    }
    if (got == LockTry::kFailed) return copy_lock_error(shown, errno);
    if (got == LockTry::kTaken) {
      CopyLocks held(db, util::UniqueFd(), std::nullopt);
      Result<util::UniqueFd> opened = open_beside(db_file + "-shm");
      if (!opened.ok()) {
        return std::move(opened).error().wrap(fmt::format("cannot read {}", shown.string()));
      }
      util::UniqueFd index = std::move(opened).value();
      if (index.get() < 0) return held;
      got = set_copy_lock(index.get(), F_RDLCK, kCopyCheckpointByte, 1);
      if (got == LockTry::kTaken) {
        got = set_copy_lock(index.get(), F_RDLCK, kCopyFirstReaderByte, 1);
      }
      if (got == LockTry::kFailed) return copy_lock_error(db_file + "-shm", errno);
      if (got == LockTry::kTaken) {
        TW_ASSIGN_OR_RETURN(const FileId id, file_id(index.get(), db_file + "-shm"));
        held.index_fd_.reset(index.release());
        held.index_ = id;
        return held;
      }
      // Both files are let go (`held` and `index` go out of scope) before the next try, so a
      // writer waiting for the database file is not kept out meanwhile.
    }
    if (clock::monotonic_ns() >= deadline) {
      return Error(ErrorCode::kBusy,
                   fmt::format("cannot read {}: it is locked by another process", shown.string()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace tarnwick::store

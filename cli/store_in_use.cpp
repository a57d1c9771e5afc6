#include "cli/store_in_use.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

// A lock another process holds on `len` bytes at `start` of the file, tested without taking it.
bool locked_elsewhere(const fs::path& file, off_t start, off_t len) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

bool held_by_other_process(const fs::path& db) {
  // Every connection to a WAL database keeps a read lock on the shared-memory index's
  // dead-man-switch byte while it is open; a read or write transaction locks the database file's
  // lock bytes (from 1 GiB: pending, reserved, shared range).
  constexpr off_t kShmDmsByte = 128;
  constexpr off_t kPendingByte = 0x40000000;
  constexpr off_t kLockBytes = 2 + 510;
  return locked_elsewhere(fs::path(db.string() + "-shm"), kShmDmsByte, 1) ||
         locked_elsewhere(db, kPendingByte, kLockBytes);
}

Status refuse_if_in_use(const fs::path& db, std::string_view action) {
  if (!held_by_other_process(db)) return ok_status();
  return Error(ErrorCode::kBusy,
               fmt::format("database is in use by another process; stop it before {}", action));
}

}  // namespace tarnwick::cli

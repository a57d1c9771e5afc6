/*
 * Writes whole files so that a reader sees either the old bytes or the new ones, never a partial
 * file: the data goes into a temp file beside the target, which is optionally fsynced and then
 * renamed over the target. write_file_atomic and write_file_atomic_at each stat the old target to
 * narrow the mode, create the temp file, and hand it to place_temp_file for the write, close and
 * rename. When syncing, they finish with a fsync of the folder. System errors become Status values
 * through system_error, and both writers prefix the error with the target's path.
 */
#include "core/util/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/util/interrupt_cleanup.hpp"
#include "core/util/temp_file.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

// ENOENT maps to kNotFound, EEXIST to kAlreadyExists and every other errno to kIo, with strerror's
// text as the message.
Error system_error(int err) {
  return Error(err == ENOENT   ? ErrorCode::kNotFound
               : err == EEXIST ? ErrorCode::kAlreadyExists
                               : ErrorCode::kIo,
               std::strerror(err));
}

// write(2) may write fewer bytes than asked, so this loops until done; it returns 0, or the errno
// of the first failure other than EINTR, which is retried.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// `mode` kept from being wider than the regular file `st` describes, when it describes one.
mode_t no_wider(mode_t mode, const struct stat& st, bool found) {
  // Only permission bits carry over: asking for 0666 over an existing 0640 file gives 0640. A
  // missing target, or a symlink (lstat does not follow it), leaves the mode as asked.
  return found && S_ISREG(st.st_mode) ? mode & (st.st_mode & 07777) : mode;
}

}  // namespace

Status place_temp_file(int dir, TempFile created, const std::string& target,
                       const std::vector<std::string_view>& parts, bool sync) {
  // In a held folder the temp file is named by its last component, as `target` is.
  const std::string temp =
      dir == AT_FDCWD ? created.path.string() : created.path.filename().string();
  const int fd = created.fd;
  int err = 0;
  for (std::string_view part : parts) {
    if (err == 0) err = write_all(fd, part);
  }
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  // close runs even after an earlier failure, so the descriptor is never leaked; its own error
  // counts only if nothing failed before it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) err = errno;
  if (err == 0) {
    // The clean-up registration is released only once the rename succeeds; on every failure path
    // the temp file is unlinked below instead.
    created.on_signal.release();
    return ok_status();
  }
  ::unlinkat(dir, temp.c_str(), 0);
  return system_error(err);
}

Status write_file_atomic(const fs::path& target, const std::vector<std::string_view>& parts,
                         AtomicWriteOptions options) {
  const fs::path dir = target.parent_path();
  struct stat old {};
  const bool found = ::lstat(target.c_str(), &old) == 0;
  auto created =
      create_temp_file(dir, target.filename().string(), no_wider(options.mode, old, found));
  if (!created.ok()) return std::move(created).error().wrap(target.string());
  Status placed =
      place_temp_file(AT_FDCWD, std::move(*created), target.string(), parts, options.sync);
  if (!placed.ok()) return std::move(placed).error().wrap(target.string());
  // Without sync the rename has happened but is not durable; only the folder fsync makes the new
  // name survive a crash.
  if (!options.sync) return ok_status();
  Status synced = sync_folder(dir);
  if (!synced.ok()) return std::move(synced).error().wrap(target.string());
  return ok_status();
}

Status write_file_atomic_at(int dir, const fs::path& shown, std::string_view name,
                            const std::vector<std::string_view>& parts,
                            AtomicWriteOptions options) {
  const std::string file(name);
  const fs::path shown_target = shown / file;
  struct stat old {};
  const bool found = ::fstatat(dir, file.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  auto created = create_temp_file_at(dir, shown, file, no_wider(options.mode, old, found));
  if (!created.ok()) return std::move(created).error().wrap(shown_target.string());
  Status placed = place_temp_file(dir, std::move(*created), file, parts, options.sync);
  if (!placed.ok()) return std::move(placed).error().wrap(shown_target.string());
  if (options.sync && ::fsync(dir) != 0) return system_error(errno).wrap(shown_target.string());
  return ok_status();
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return ok_status();
  }
  const int err = errno;
  // Only these three errors are taken to mean the flag is unsupported; any other, EEXIST included,
  // is the real answer and is returned as it is.
  if (err != EINVAL && err != ENOSYS && err != EPERM) return system_error(err);
  // No RENAME_NOREPLACE here (an older kernel, a file system without it, a filter refusing the
  // call): link(2) refuses a taken name too, and then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return system_error(errno);
  ::unlink(from.c_str());
  return ok_status();
}

namespace {

Status sync_opened(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  const int rc = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return system_error(err);
  return ok_status();
}

}  // namespace

Status sync_file(const fs::path& p) { return sync_opened(p.c_str(), O_RDONLY); }

Status sync_folder(const fs::path& dir) {
  // An empty parent path, as for a bare file name, stands for the current folder.
  return sync_opened(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
}

}  // namespace tarnwick::util

// File helpers of the snapshot state folder: whole-file reads, the atomic write every object,
// ref and settings file goes through, and folder syncs. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {

// The text of an error for a name that must be a regular file and is not.
inline constexpr std::string_view kNotRegular = "not a regular file";

// The whole file. Errors carry the operating system's text; a missing file has code kNotFound.
// With `regular_only` the last component is never followed as a symbolic link and anything but
// a regular file (a FIFO, a device, a folder) is refused before a byte is read.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            bool regular_only = false);

// The file's bytes up to its first line feed (which is left out), or the whole file when it has
// none; errors as read_file's. Reads no further than the block holding that line feed.
[[nodiscard]] Result<std::string> read_first_line(const std::filesystem::path& path);

// Writes `bytes` to a new temp file beside `target` (util::write_file_atomic, 0600), syncs it and
// renames it over `target`, then syncs the folder. Creates missing parent folders. On failure the
// temp file is removed, the target is as it was and the error names it ("<target>: <system
// text>"). "path has no parent dir" for an empty path or a root.
[[nodiscard]] Status atomic_write(const std::filesystem::path& target, std::string_view bytes);
// atomic_write of the pieces' bytes one after another, with no joined copy.
[[nodiscard]] Status atomic_write_parts(const std::filesystem::path& target,
                                       const std::vector<std::string_view>& parts);

// fsync of a folder, so that a rename inside it is durable.
[[nodiscard]] Status sync_dir(const std::filesystem::path& dir);

// An exclusive flock(2) on a lock file, held until destruction. Two holders in one process
// exclude each other as two processes do (each takes its own open file description).
class FileLock {
 public:
  // Creates `path` when missing (0644, never through a symbolic link) and locks it, waiting at
  // most `max_wait`; a lock still held by another after that is a kBusy error. Opening never
  // blocks, and a name that is no regular file (a FIFO, a device, a folder) is refused at once.
  // Errors name the lock file: "<path>: <text>".
  [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& path,
                                                std::chrono::milliseconds max_wait);
  // acquire of `name` in the open folder `dir_fd` (not followed when a link); `shown` is the name
  // its errors give.
  [[nodiscard]] static Result<FileLock> acquire_at(int dir_fd, const std::string& name,
                                                   const std::filesystem::path& shown,
                                                   std::chrono::milliseconds max_wait);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// An exclusive flock(2) on `fd`, tried every 10 ms for at most `max_wait`: a lock still held by
// another after that is kBusy, "<shown> is still locked by another process after <n> ms"; a
// descriptor that cannot be locked at all is the system's error, "<shown>: <text>".
[[nodiscard]] Status flock_waiting(int fd, const std::filesystem::path& shown,
                                   std::chrono::milliseconds max_wait);

// "<ref>.lock" beside a ref file: the FileLock that every writer of the ref holds from its compare
// to its rename, a push to a folder remote and a sync server alike, in whatever process.
std::filesystem::path ref_lock_file(const std::filesystem::path& ref);

// The text of errno `errnum` as an I/O error (kNotFound for ENOENT).
Error os_error(int errnum);

}  // namespace tarnwick::cli::commands::git

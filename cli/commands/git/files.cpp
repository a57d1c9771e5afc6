#include "cli/commands/git/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "core/util/atomic_file.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

using Fd = util::UniqueFd;

}  // namespace

Error os_error(int errnum) {
  return Error(errnum == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::strerror(errnum));
}

Result<std::string> read_file(const fs::path& path, bool regular_only) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (regular_only) flags |= O_NOFOLLOW | O_NONBLOCK;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (regular_only && !S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kIo, std::string(kNotRegular));
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_first_line(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  std::string out;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return out;
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t feed = got.find('\n');
    out.append(got.substr(0, feed));
    if (feed != std::string_view::npos) return out;
  }
}

Result<FileLock> FileLock::acquire(const fs::path& path, std::chrono::milliseconds max_wait) {
  return acquire_at(AT_FDCWD, path.string(), path, max_wait);
}

Result<FileLock> FileLock::acquire_at(int dir_fd, const std::string& name, const fs::path& shown,
                                      std::chrono::milliseconds max_wait) {
  // Open for writing although nothing is written: NFS carries out flock as a lock on the whole
  // file, and an exclusive one there needs a descriptor open for writing. A lock file that we may
  // read but not write (another user's, in a shared folder) is still locked as before. Neither
  // open may wait: a FIFO planted under the name would hold a reader until some writer came.
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int raw = ::openat(dir_fd, name.c_str(), O_RDWR | kFlags, 0644);
  if (raw < 0 && errno == EACCES) raw = ::openat(dir_fd, name.c_str(), O_RDONLY | kFlags, 0644);
  if (raw < 0) return os_error(errno).wrap(shown.string());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno).wrap(shown.string());
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kIo, std::string(kNotRegular)).wrap(shown.string());
  }
  TW_TRY(flock_waiting(fd.get(), shown, max_wait));
  return FileLock(fd.release());
}

Status flock_waiting(int fd, const fs::path& shown, std::chrono::milliseconds max_wait) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  for (auto waited = std::chrono::milliseconds(0);; waited += kStep) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ok_status();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error(errno).wrap(shown.string());
    if (waited >= max_wait) {
      return Error(ErrorCode::kBusy, fmt::format("{} is still locked by another process after "
                                                 "{} ms",
                                                 shown.string(), max_wait.count()));
    }
    std::this_thread::sleep_for(kStep);
  }
}

fs::path ref_lock_file(const fs::path& ref) {
  fs::path out = ref;
  out += ".lock";
  return out;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Status sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return ok_status();
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
  return atomic_write_parts(target, {bytes});
}

Status atomic_write_parts(const fs::path& target, const std::vector<std::string_view>& parts) {
  if (target.empty() || !target.has_filename() || target == target.root_path()) {
    return Error(ErrorCode::kInvalidArgument, "path has no parent dir");
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(ErrorCode::kIo, ec.message()).wrap(target.parent_path().string());
  }
  return util::write_file_atomic(target, parts, {.mode = 0600});
}

}  // namespace tarnwick::cli::commands::git

#include "cli/commands/git/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/util/atomic_file.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

const std::string& os_text_of(const Error& e) { return e.chain().back(); }

Error link_refused(const fs::path& path) {
  return Error(ErrorCode::kIo, std::string(kLinkNotFollowed)).wrap(path.string());
}

// Names handed to the *at calls are single components: the walk is what keeps links out.
Status check_name(std::string_view name, const fs::path& folder) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid file name: {}", name))
        .wrap(folder.string());
  }
  return ok_status();
}

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder `name` in `dir`, never through a link; made first when missing and `create`.
Result<int> open_folder_at(int dir, const std::string& name, bool create, const fs::path& shown) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return os_error(errno).wrap(shown.string());
    }
    fd = ::openat(dir, name.c_str(), kFlags);
  }
  if (fd >= 0) return fd;
  const int err = errno;
  // O_DIRECTORY with O_NOFOLLOW answers a link with ENOTDIR, as it answers a file.
  if ((err == ENOTDIR || err == ELOOP) && is_link_at(dir, name.c_str())) return link_refused(shown);
  return os_error(err).wrap(shown.string());
}

// `path` (from the folder `dir`, or AT_FDCWD) opened in one call that follows no link on the way
// or at its end; -1 with errno set where it fails (ELOOP where a link stood in the way), ENOSYS
// where the kernel (or a filter in front of it) has no such call.
int open_no_link(int dir, const std::string& path, int flags) {
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // Below a folder, callers pass plain names only (plain_relative): with no "..", no leading '/'
  // and no link followed, the path cannot leave the folder, so the kernel's own check of that
  // (RESOLVE_BENEATH, a walk back up the tree on every call) would only add cost.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // EPERM: a seccomp filter that refuses calls it does not know.
    unavailable.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

// Whether the one call's failure `err` is the answer as it stands: a name that is missing (no link
// is followed, so none led there). ENOTDIR is that answer too where the end need not be a folder;
// where it must, a link at the end also answers ENOTDIR, and the walk tells the two apart, as it
// names a link met on the way (ELOOP) and answers any other failure.
bool answered_by_one_call(int err, bool folder_at_end) {
  return err == ENOENT || (err == ENOTDIR && !folder_at_end);
}

// Whether `relative` is a path the one call may take: plain names, no ".", "..", or leading '/'.
bool plain_relative(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

// The regular file open as `fd` (named `folder` / `name`, a name only made for an error), or its
// first `limit` + 1 bytes.
Result<std::string> read_open_file(int fd, const fs::path& folder, const fs::path& name,
                                   size_t limit) {
  const auto shown = [&] { return (folder / name).string(); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno).wrap(shown());
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR).wrap(shown());
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kIo, std::string(kNotRegular)).wrap(shown());
  const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  std::string out;
  out.reserve(std::min(static_cast<size_t>(st.st_size), cap));
  char buf[1 << 16];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).wrap(shown());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The folder `root` (links in it followed) open with `access` (O_RDONLY, or O_PATH for a folder
// only passed through); with `create`, missing folders of it are made first.
Result<int> open_top(const fs::path& root, bool create, int access) {
  if (create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Error(ErrorCode::kIo, ec.message()).wrap(root.string());
  }
  const int fd = ::open(root.empty() ? "." : root.c_str(), access | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).wrap(root.string());
  return fd;
}

}  // namespace

Result<Folder> Folder::open_root(const fs::path& root, bool create) {
  TW_ASSIGN_OR_RETURN(const int fd, open_top(root, create, O_RDONLY));
  return Folder(fd, root);
}

Result<Folder> Folder::reach_root(const fs::path& root, bool create, const fs::path& shown) {
  TW_ASSIGN_OR_RETURN(const int fd, open_top(root, create, O_PATH));
  return Folder(fd, shown);
}

Result<Folder> Folder::open(const fs::path& relative, bool create) const {
  if (plain_relative(relative)) {
    const int fd = open_no_link(fd_.get(), relative.native(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) return Folder(fd, path_ / relative);
    if (!create && answered_by_one_call(errno, true)) {
      return os_error(errno).wrap((path_ / relative).string());
    }
  }
  // Missing folders to make, a link to name in the error, or no one call here: the walk.
  auto walked = walk(relative, create);
  if (!walked.ok() && !create && walked.error().code() == ErrorCode::kNotFound) {
    return os_error(ENOENT).wrap((path_ / relative).string());
  }
  return walked;
}

Result<Folder> Folder::walk(const fs::path& relative, bool create) const {
  if (relative.is_absolute()) {
    return Error(ErrorCode::kInvalidArgument, "absolute path").wrap(relative.string());
  }
  fs::path path = path_;
  util::UniqueFd current(-1);
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    path /= name;
    TW_TRY(check_name(name, path.parent_path()));
    const int from = current.get() >= 0 ? current.get() : fd_.get();
    TW_ASSIGN_OR_RETURN(const int next, open_folder_at(from, name, create, path));
    current.reset(next);
  }
  if (current.get() < 0) {
    current.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return os_error(errno).wrap(path.string());
  }
  return Folder(current.release(), std::move(path));
}

Result<std::string> Folder::read(std::string_view name, size_t limit) const {
  TW_TRY(check_name(name, path_));
  const std::string file(name);
  util::UniqueFd fd(
      ::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return link_refused(path_ / file);
    return os_error(err).wrap((path_ / file).string());
  }
  return read_open_file(fd.get(), path_, file, limit);
}

Result<std::string> Folder::read_below(const fs::path& relative, size_t limit) const {
  if (plain_relative(relative)) {
    util::UniqueFd fd(open_no_link(fd_.get(), relative.native(), O_RDONLY | O_NONBLOCK));
    if (fd.get() >= 0) return read_open_file(fd.get(), path_, relative, limit);
    if (answered_by_one_call(errno, false)) {
      return os_error(errno).wrap((path_ / relative).string());
    }
  }
  // The walk names what stood in the way (a link, a missing folder), or reads the file where the
  // kernel has no one call for it.
  const fs::path parent = relative.parent_path();
  if (parent.empty()) return read(relative.native(), limit);
  auto folder = walk(parent, false);
  if (!folder.ok()) {
    if (folder.error().code() != ErrorCode::kNotFound) return folder.error();
    return os_error(ENOENT).wrap((path_ / relative).string());
  }
  return folder->read(relative.filename().native(), limit);
}

Result<std::string> Folder::read_below_root(const fs::path& root, const fs::path& shown,
                                            const fs::path& relative, size_t limit,
                                            RootLinkHint* hint) {
  bool linked = false;
  if (plain_relative(relative) && (hint == nullptr || hint->try_whole_path())) {
    // With no link anywhere on the whole path, the one call is the root reached by its path and
    // the file below it reached without a link, at once.
    // Joined as text: a path's own joining splits it into components, which costs more than the
    // rest of a small read.
    std::string whole = root.empty() ? std::string(".") : root.native();
    if (whole.back() != '/') whole += '/';
    whole += relative.native();
    util::UniqueFd fd(open_no_link(AT_FDCWD, whole, O_RDONLY | O_NONBLOCK));
    if (fd.get() >= 0) return read_open_file(fd.get(), shown, relative, limit);
    if (answered_by_one_call(errno, false)) {
      return os_error(errno).wrap((shown / relative).string());
    }
    linked = errno == ELOOP;
  }
  // A link on the way (in the root's own path, which is followed, or below it, which is refused
  // and named), any other failure, or no one call here: the root is opened and read below.
  auto top = reach_root(root, false, shown);
  if (!top.ok()) {
    // Named as the file asked for, as the one call would: `shown` stands for the root's path.
    const Error& e = top.error();
    return Error(e.code(), os_text_of(e)).wrap((shown / relative).string());
  }
  auto read = top->read_below(relative, limit);
  // Read below the root without a link in the way: the link was the root's own.
  if (linked && hint != nullptr && (read.ok() || os_text_of(read.error()) != kLinkNotFollowed)) {
    hint->link_in_root();
  }
  return read;
}

Result<bool> Folder::contains(std::string_view name) const {
  TW_TRY(check_name(name, path_));
  const std::string file(name);
  struct stat st {};
  if (::fstatat(fd_.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return os_error(errno).wrap((path_ / file).string());
}

Result<std::vector<std::string>> Folder::folders() const {
  const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).wrap(path_.string());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return os_error(err).wrap(path_.string());
  }
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder =
          ::fstatat(fd_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

Result<std::vector<std::pair<std::string, bool>>> Folder::folders_holding(
    std::string_view name) const {
  TW_TRY(check_name(name, path_));
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, folders());
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(names.size());
  std::string entry;
  for (std::string& folder : names) {
    entry.assign(folder).append("/").append(name);
    struct stat st {};
    const bool there = ::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    out.emplace_back(std::move(folder), there);
  }
  return out;
}

Status Folder::write(std::string_view name, const std::vector<std::string_view>& parts,
                     mode_t mode) const {
  TW_TRY(check_name(name, path_));
  return util::write_file_atomic_at(fd_.get(), path_, name, parts, {.mode = mode});
}

Status Folder::remove(std::string_view name) const {
  TW_TRY(check_name(name, path_));
  const std::string file(name);
  if (::unlinkat(fd_.get(), file.c_str(), 0) != 0) {
    return os_error(errno).wrap((path_ / file).string());
  }
  return ok_status();
}

Result<FileLock> Folder::lock(std::string_view name, std::chrono::milliseconds max_wait) const {
  TW_TRY(check_name(name, path_));
  const std::string file(name);
  return FileLock::acquire_at(fd_.get(), file, path_ / file, max_wait);
}

}  // namespace tarnwick::cli::commands::git

#include "cli/commands/git/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/util/atomic_file.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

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

// `e` with every mention of `from` (a folder's name under /proc) told as `to`.
Error renamed(const Error& e, const std::string& from, const std::string& to) {
  const auto fix = [&](std::string s) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  const auto& chain = e.chain();
  Error out(e.code(), fix(chain.back()));
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).wrap(fix(chain[i]));
  return out;
}

// Whether an open folder can be named by its descriptor ("/proc/self/fd/<n>"), which reaches the
// very folder that was opened whatever has been renamed or planted since.
bool folders_named_by_descriptor() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

}  // namespace

Result<Folder> Folder::open_root(const fs::path& root, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Error(ErrorCode::kIo, ec.message()).wrap(root.string());
  }
  const int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).wrap(root.string());
  return Folder(fd, root);
}

Result<Folder> Folder::open(const fs::path& relative, bool create) const {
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
  const fs::path shown = path_ / file;
  util::UniqueFd fd(
      ::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return link_refused(shown);
    return os_error(err).wrap(shown.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno).wrap(shown.string());
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR).wrap(shown.string());
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kIo, std::string(kNotRegular)).wrap(shown.string());
  }
  const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  std::string out;
  out.reserve(std::min(static_cast<size_t>(st.st_size), cap));
  char buf[1 << 16];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).wrap(shown.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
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

Status Folder::write(std::string_view name, const std::vector<std::string_view>& parts,
                     mode_t mode) const {
  TW_TRY(check_name(name, path_));
  const std::string file(name);
  if (!folders_named_by_descriptor()) {
    // Without /proc the folder is named by its path again, which the walk found free of links.
    return util::write_file_atomic(path_ / file, parts, {.mode = mode});
  }
  const std::string by_fd = fmt::format("/proc/self/fd/{}", fd_.get());
  Status written = util::write_file_atomic(fs::path(by_fd) / file, parts, {.mode = mode});
  if (written.ok()) return written;
  return renamed(written.error(), by_fd + "/", (path_ / "").string());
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

#include "cli/commands/io/export_target.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/util/atomic_file.hpp"
#include "core/util/temp_file.hpp"

namespace tarnwick::cli::commands::io {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel's ELOOP

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Error os_error(int errnum) { return Error(ErrorCode::kIo, std::strerror(errnum)); }

// A descriptor the shell left non-blocking is waited on, as a blocking one would be.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return os_error(errno);
        continue;
      }
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// The descriptor an entry of a descriptor folder stands for: decimal digits without a leading
// zero, as the kernel names them; nothing for any other name.
std::optional<int> descriptor_number(std::string_view name) {
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) {
    return std::nullopt;
  }
  long long n = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

// The descriptor `path` names by its letters alone, known without /proc: /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N.
std::optional<int> named_descriptor(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  for (const fs::path& part : path) {
    if (part == "..") return std::nullopt;
  }
  const std::string normal = path.lexically_normal().string();
  if (normal == "/dev/stdout") return 1;
  if (normal == "/dev/stderr") return 2;
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (normal.size() > folder.size() && normal.compare(0, folder.size(), folder) == 0) {
      return descriptor_number(std::string_view(normal).substr(folder.size()));
    }
  }
  return std::nullopt;
}

ExportTarget descriptor_target(int fd) {
  return ExportTarget{fd, util::UniqueFd(), {}, {}, std::nullopt};
}

// Whether the folder held as `dir` is this process's (or this thread's) descriptor folder, whose
// entries stand for the descriptors themselves.
bool is_own_descriptor_folder(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat own_st {};
    if (::stat(own, &own_st) == 0 && own_st.st_dev == st.st_dev && own_st.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Whether the rule the kernel keeps for links in shared folders (protected_symlinks) lets this
// process follow a link whose own stat is `link_st` out of the folder held as `dir`: always
// outside a sticky world-writable folder, else only a link of ours or of the folder's owner.
// Checked here because the program follows links itself, where the kernel's own check (when it
// is on at all) never applies.
Result<bool> may_follow(int dir, const struct stat& link_st) {
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0) return os_error(errno);
  const bool shared = (dir_st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !shared || link_st.st_uid == ::geteuid() || link_st.st_uid == dir_st.st_uid;
}

// What the link `name` in the folder held as `dir` holds.
Result<fs::path> read_link(int dir, const fs::path& name) {
  std::string to(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), to.data(), to.size());
    if (n < 0) return os_error(errno);
    if (static_cast<size_t>(n) < to.size()) {
      to.resize(static_cast<size_t>(n));
      return fs::path(to);
    }
    to.resize(to.size() * 2);
  }
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether descriptors `a` and `b` of this process share one open file (one offset, one set of
// flags), as dup() makes them.
bool same_open_file(int a, int b) {
  if (a == b) return true;
  const pid_t self = ::getpid();
  const long order = ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b);
  if (order >= 0) return order == 0;
  if (errno == EBADF) return false;
  // Without kcmp (a kernel built without it, a sandbox filtering it) the same file is the closest
  // answer; taking a second opening of it for the same one errs towards keeping the data pure.
  struct stat st_a {};
  struct stat st_b {};
  return ::fstat(a, &st_a) == 0 && ::fstat(b, &st_b) == 0 && same_inode(st_a, st_b);
}

struct StoreFile {
  const char* suffix;
  const char* what;
};

constexpr StoreFile kStoreFiles[] = {
    {"", "the store being exported"},
    {"-wal", "the store's write-ahead log"},
    {"-shm", "the store's shared-memory index"},
    {"-journal", "the store's rollback journal"},
};

}  // namespace

bool reaches_standard_output(const ExportTarget& target) {
  if (target.descriptor >= 0 && same_open_file(target.descriptor, STDOUT_FILENO)) return true;
  // A second opening of the file standard output is (`3>f >f`, `3>>f >>f`, a FIFO opened twice)
  // has an offset of its own: the summary would land over or after the data. A terminal or
  // /dev/null holds no data to spoil, so opened twice it keeps the summary on standard output.
  // A regular file named by its path is replaced by a new one, so standard output is not it.
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || S_ISCHR(out.st_mode)) return false;
  if (target.descriptor >= 0) {
    struct stat st {};
    return ::fstat(target.descriptor, &st) == 0 && same_inode(st, out);
  }
  return target.found && !S_ISREG(target.found->st_mode) && same_inode(*target.found, out);
}

Status refuse_store_files(const ExportTarget& target, const std::string& store_file) {
  std::optional<struct stat> reached = target.found;
  std::optional<struct stat> folder;
  struct stat st {};
  if (target.descriptor >= 0) {
    if (::fstat(target.descriptor, &st) == 0) reached = st;
  } else if (::fstat(target.folder.get(), &st) == 0) {
    folder = st;
  }
  // SQLite's name for the file has no link left on the way, so its folder is the folder.
  const fs::path store(store_file);
  struct stat store_folder {};
  const bool same_folder = folder && ::stat(store.parent_path().c_str(), &store_folder) == 0 &&
                           same_inode(*folder, store_folder);
  for (const StoreFile& f : kStoreFiles) {
    const std::string file = store_file + f.suffix;
    const bool same_name = same_folder && target.name == store.filename().string() + f.suffix;
    const bool same_file = reached && ::stat(file.c_str(), &st) == 0 && same_inode(st, *reached);
    if (same_name || same_file) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("this is {} ({}); choose another file", f.what, file));
    }
  }
  return ok_status();
}

Result<ExportTarget> find_export_target(const fs::path& path) {
  if (path.empty()) return os_error(ENOENT);  // as the kernel answers for ""
  if (const std::optional<int> fd = named_descriptor(path)) return descriptor_target(*fd);
  std::error_code ec;
  // The walk's path as errors name it: absolute, each link replaced by what it holds.
  fs::path resolved = path.is_absolute() ? path.root_path() : fs::current_path(ec);
  if (ec) return Error(ErrorCode::kIo, ec.message());
  util::UniqueFd dir(::open(path.is_absolute() ? "/" : ".", kFolderFlags));
  if (dir.get() < 0) return os_error(errno);
  const fs::path relative = path.relative_path();
  std::vector<fs::path> pending(relative.begin(), relative.end());
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  bool named_by_link = false;  // the last name came out of a link: missing, the link dangles
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {  // the folder's physical parent, as the kernel takes it
      const int up = ::openat(dir.get(), "..", kFolderFlags);
      if (up < 0) return os_error(errno);
      dir.reset(up);
      resolved = resolved.parent_path();
      continue;
    }
    const bool last = pending.empty();
    const fs::path next = resolved / part;
    if (last) {
      const std::optional<int> fd = descriptor_number(part.native());
      if (fd && is_own_descriptor_folder(dir.get())) return descriptor_target(*fd);
    }
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing last name is the new file to create; a missing folder, or a missing name that
      // a link holds, is not there to write to.
      if (errno != ENOENT || !last || named_by_link) return os_error(errno);
      return ExportTarget{-1, std::move(dir), links == 0 ? path.parent_path() : resolved,
                          part.string(), std::nullopt};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return os_error(ELOOP);
      TW_ASSIGN_OR_RETURN(const bool allowed, may_follow(dir.get(), st));
      if (!allowed) {
        Error refused(ErrorCode::kIo,
                      "symbolic link of another user in a sticky folder, not followed");
        if (next == fs::absolute(path, ec).lexically_normal()) return refused;
        return std::move(refused).wrap(next.string());
      }
      TW_ASSIGN_OR_RETURN(const fs::path link_to, read_link(dir.get(), part));
      if (link_to.is_absolute()) {
        dir.reset(::open("/", kFolderFlags));
        if (dir.get() < 0) return os_error(errno);
        resolved = link_to.root_path();
      }
      const fs::path rest = link_to.relative_path();
      std::vector<fs::path> parts(rest.begin(), rest.end());
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      named_by_link = named_by_link || last;
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      // O_NOFOLLOW: a link raced in since the fstatat is refused, not followed.
      const int down = ::openat(dir.get(), part.c_str(), kFolderFlags | O_NOFOLLOW);
      if (down < 0) return os_error(errno);
      dir.reset(down);
      resolved = next;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    return ExportTarget{-1, std::move(dir), links == 0 ? path.parent_path() : resolved,
                        part.string(), st};
  }
  return os_error(EISDIR);  // the path ends in a folder: ".", "..", "folder/"
}

Status write_export_target(const ExportTarget& target, const std::vector<std::string_view>& pieces,
                           bool owner_only) {
  if (target.descriptor >= 0) {
    for (const std::string_view piece : pieces) TW_TRY(write_all(target.descriptor, piece));
    return ok_status();
  }
  if (!target.found || S_ISREG(target.found->st_mode)) {
    mode_t mode = owner_only ? 0600 : 0666;
    if (target.found) mode &= target.found->st_mode & 0777;
    // Replaced by a temp file made beside it in the held folder, so a failed write leaves the
    // old file whole.
    TW_ASSIGN_OR_RETURN(
        util::TempFile created,
        util::create_temp_file_at(target.folder.get(), target.shown, "." + target.name, mode));
    return util::place_temp_file(target.folder.get(), std::move(created), target.name, pieces,
                                 /*sync=*/true);
  }
  // A FIFO or a device, written as it is: opened without following a link or truncating (what
  // is opened may not be what the walk found), and refused unless it is that one. A FIFO's open
  // waits for a reader.
  util::UniqueFd fd(::openat(target.folder.get(), target.name.c_str(),
                             O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (st.st_dev != target.found->st_dev || st.st_ino != target.found->st_ino) {
    return Error(ErrorCode::kIo, "replaced by another file while being opened, not written");
  }
  for (const std::string_view piece : pieces) TW_TRY(write_all(fd.get(), piece));
  return ok_status();
}

}  // namespace tarnwick::cli::commands::io

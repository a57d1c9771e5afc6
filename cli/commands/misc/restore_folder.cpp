#include "cli/commands/misc/restore_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/misc/sleep.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;

std::string folder_prefix(const fs::path& target) {
  return fmt::format("{}.restore", db_stem(target));
}

// Skips a run of digits (at least one) at `at`; false when there is none.
bool skip_digits(std::string_view name, size_t& at) {
  const size_t start = at;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
  return at > start;
}

// Whether `name` is "<prefix>-<pid>-<n>" or "<prefix>-<pid>-<n>-<16 hex digits>", the names
// util::TempDir gives.
bool is_restore_folder_name(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  size_t at = prefix.size();
  if (at >= name.size() || name[at++] != '-' || !skip_digits(name, at)) return false;
  if (at >= name.size() || name[at++] != '-' || !skip_digits(name, at)) return false;
  if (at == name.size()) return true;
  if (name[at++] != '-' || name.size() - at != 16) return false;
  for (; at < name.size(); ++at) {
    const char c = name[at];
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool is_copy_name(std::string_view name) {
  if (name == kSourceCopyName) return true;
  if (name.substr(0, kSourceCopyName.size()) != kSourceCopyName) return false;
  const std::string_view suffix = name.substr(kSourceCopyName.size());
  return suffix == "-wal" || suffix == "-journal" || suffix == "-shm";
}

// Whether `name` in the folder open as `dir` is a file a restore makes: a regular file (a link
// or a folder never is) under one of the copy's names.
bool made_by_a_restore(int dir, const std::string& name) {
  if (!is_copy_name(name)) return false;
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names in the folder open as `dir` (a descriptor this does not take), "." and ".." left out;
// false when it cannot be read whole.
bool names_in(int dir, std::vector<std::string>& out) {
  const int own = ::dup(dir);
  if (own < 0) return false;
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    ::close(own);
    return false;
  }
  ::rewinddir(stream);
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const bool whole = errno == 0;
  ::closedir(stream);
  return whole;
}

// Removes the folder `name` in the folder open as `parent` when a dead restore left it (see
// RestoreFolder::create).
void remove_if_dead(int parent, const std::string& name) {
  const util::UniqueFd dir(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // A live restore holds its folder's shared lock from before it puts anything in it.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::vector<std::string> names;
  if (!names_in(dir.get(), names) || names.empty()) return;
  // Decided on the whole folder before anything in it goes.
  for (const std::string& entry : names) {
    if (!made_by_a_restore(dir.get(), entry)) return;
  }
  for (const std::string& entry : names) {
    if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return;
  }
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_dead_restores(const fs::path& target) {
  const util::UniqueFd parent(
      ::open(target_folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return;
  const std::string prefix = folder_prefix(target);
  std::vector<std::string> names;
  (void)names_in(parent.get(), names);
  for (const std::string& name : names) {
    if (is_restore_folder_name(name, prefix)) remove_if_dead(parent.get(), name);
  }
}

fs::path target_folder(const fs::path& target) {
  const fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Error no_room_beside(const fs::path& target, std::string_view what, int64_t size, int err) {
  std::string shown = fmt::format("{} bytes", size);
  if (size >= int64_t{1} << 20) {
    shown = fmt::format("{:.1f} MiB", static_cast<double>(size) / 1048576.0);
  } else if (size >= int64_t{1} << 10) {
    shown = fmt::format("{:.1f} KiB", static_cast<double>(size) / 1024.0);
  }
  return Error(ErrorCode::kIo, std::strerror(err))
      .wrap(fmt::format("cannot restore {}: no room in {} for {} ({})", target.string(),
                        target_folder(target).string(), what, shown));
}

RestoreFolder::RestoreFolder(util::UniqueFd fd, util::TempDir dir)
    : fd_(std::move(fd)), dir_(std::move(dir)) {}

Result<RestoreFolder> RestoreFolder::create(const fs::path& target) {
  TW_ASSIGN_OR_RETURN(util::TempDir dir,
                      util::TempDir::create(target.parent_path(), folder_prefix(target)));
  util::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    return Error(errno == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::strerror(errno))
        .wrap(fmt::format("cannot open {}", dir.path().string()));
  }
  // Where the file system has no such locks, the folder goes unlocked: a restore that finds it
  // cannot lock it either, and leaves it alone.
  while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
  }
  return RestoreFolder(std::move(fd), std::move(dir));
}

}  // namespace tarnwick::cli::commands::misc

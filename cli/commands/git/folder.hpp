// Folders below a root reached without following a symbolic link: each folder below the root is
// opened from the one before it with O_NOFOLLOW|O_DIRECTORY, and each file in one with O_NOFOLLOW,
// so a link that another user planted there, or swaps in meanwhile, is refused and never read,
// written or locked through. The root itself is followed: where it lies is the caller's choice.
// Where the kernel can refuse every link on a path in one call (openat2 with RESOLVE_NO_SYMLINKS),
// a path of several components is opened that way; the walk answers where it cannot, and tells
// which component stood in the way when the one call fails.
// A Folder is an open descriptor; its calls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/git/files.hpp"
#include "core/util/result.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::git {

// The text of an error for a link met where none is followed.
inline constexpr std::string_view kLinkNotFollowed = "symbolic link not followed";

// Whether a root's own path held a link when it was last read below (read_below_root): the reads
// after it then open the root first instead of trying the whole path in one call, and try that
// call again now and then, since the link may have gone. Safe from any thread.
class RootLinkHint {
 public:
  // Whether to try the whole path in one call this time.
  bool try_whole_path() {
    uint32_t left = skip_.load(std::memory_order_relaxed);
    if (left == 0) return true;
    skip_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed);
    return false;
  }
  void link_in_root() { skip_.store(kSkip, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kSkip = 1024;
  std::atomic<uint32_t> skip_{0};
};

class Folder {
 public:
  // `root` as a folder, with links in it followed; with `create`, missing folders of it are made
  // first. Errors name the folder; a missing one has code kNotFound.
  [[nodiscard]] static Result<Folder> open_root(const std::filesystem::path& root, bool create);
  // open_root() for a root that is only passed through, held as a path (O_PATH, the cheapest
  // open there is): open(), read_below() and the other calls on what lies below it work as ever,
  // but a file written in the root itself could not have the folder synced. path() is `shown`
  // ("" for names relative to the root), so errors below it never name the root's own path.
  [[nodiscard]] static Result<Folder> reach_root(const std::filesystem::path& root, bool create,
                                                 const std::filesystem::path& shown);

  // The folder `relative` ("refs/heads") below this one, each component opened without following
  // it; with `create`, missing ones are made (0777 before the creation mask). A component that is
  // a link is a kIo error "<path>: symbolic link not followed" naming it; where one is missing
  // (and none is to be made) the error has code kNotFound and names `relative` as asked for.
  [[nodiscard]] Result<Folder> open(const std::filesystem::path& relative, bool create) const;

  // The whole regular file `name`, or its first `limit` + 1 bytes when it is longer, so that a
  // caller tells a file over its limit by the size. A link, a FIFO or a device is refused before
  // a byte is read ("symbolic link not followed", "not a regular file"); errors name the file.
  [[nodiscard]] Result<std::string> read(std::string_view name, size_t limit = SIZE_MAX) const;

  // read() of the file at `relative` ("refs/heads/main") below this folder, opened as open()
  // would reach it: no link on the way or at the file is followed. Errors as open()'s and read()'s;
  // a missing folder on the way is a missing file, named as asked for.
  [[nodiscard]] Result<std::string> read_below(const std::filesystem::path& relative,
                                               size_t limit = SIZE_MAX) const;

  // reach_root(root, false, shown) and then read_below(relative, limit), in the one call that
  // opens the whole path where no link lies on it anywhere (the usual case), else as said. A root
  // that is missing, or a file where it would be, is answered as a missing file would be below it.
  // `hint`, kept by the caller across reads of one root, spares that call where the root's own
  // path holds a link; the answer is the same with or without it.
  [[nodiscard]] static Result<std::string> read_below_root(const std::filesystem::path& root,
                                                           const std::filesystem::path& shown,
                                                           const std::filesystem::path& relative,
                                                           size_t limit = SIZE_MAX,
                                                           RootLinkHint* hint = nullptr);

  // Whether anything (a link too, which is not followed) has the name `name`.
  [[nodiscard]] Result<bool> contains(std::string_view name) const;

  // Names of the folders in this one; links to folders are left out.
  [[nodiscard]] Result<std::vector<std::string>> folders() const;

  // folders(), each with whether it holds an entry `name` (a link too, not followed), looked up
  // with one fstatat of "<folder>/<name>" and no folder opened. A folder swapped for a link after
  // the listing answers for where the link leads: the answer is a listing, never a file served.
  [[nodiscard]] Result<std::vector<std::pair<std::string, bool>>> folders_holding(
      std::string_view name) const;

  // Writes `parts` whole under `name` through a temp file created in this folder and renamed
  // within it (util::write_file_atomic_at with `mode`): a link at `name` is replaced, never
  // written through, and no path is resolved again. Errors name the file.
  [[nodiscard]] Status write(std::string_view name, const std::vector<std::string_view>& parts,
                             mode_t mode) const;

  // Removes the name `name` (a link itself, never what it points to).
  [[nodiscard]] Status remove(std::string_view name) const;

  // FileLock::acquire of the lock file `name` in this folder.
  [[nodiscard]] Result<FileLock> lock(std::string_view name,
                                      std::chrono::milliseconds max_wait) const;

  // The folder's path as it was reached (the root joined with what was opened below it).
  const std::filesystem::path& path() const { return path_; }

  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) = delete;

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  // The walk of open(), component by component.
  [[nodiscard]] Result<Folder> walk(const std::filesystem::path& relative, bool create) const;

  util::UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace tarnwick::cli::commands::git

// Whole-file writes: an output appears under its name only once complete, and a failed write
// leaves the file it would replace byte for byte. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"
#include "core/util/temp_file.hpp"

namespace tarnwick::util {

struct AtomicWriteOptions {
  // Of the new file, before the creation mask; a regular file it replaces keeps it from being any
  // wider than that file was.
  mode_t mode = 0666;
  bool sync = true;    // fsync the file before the rename and its folder after
};

// Writes the parts one after another to a new temp file beside `target` (create_temp_file), then
// renames it over `target`. The folder must exist. On failure the temp file is removed and the
// error names the target: "<target>: <system text>", or "<target>: cannot create <temp>: …".
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       const std::vector<std::string_view>& parts,
                                       AtomicWriteOptions options = {});

// write_file_atomic of the file `name` (one component) in the folder open as `dir`: the temp file
// is created with openat on the descriptor (O_CREAT|O_EXCL|O_NOFOLLOW) and moved with renameat
// within it, and the folder's fsync is on the descriptor, so no name is resolved twice and a link
// at `name` is replaced, never written through. `shown` is the folder's path, for errors alone.
// `dir` must be open for reading when `options.sync` is set.
[[nodiscard]] Status write_file_atomic_at(int dir, const std::filesystem::path& shown,
                                          std::string_view name,
                                          const std::vector<std::string_view>& parts,
                                          AtomicWriteOptions options = {});

// The last steps of a whole-file write, for a caller that made its temp file itself: fills
// `created` with `parts`, fsyncs it when `sync`, closes it and renames it onto `target` in the
// folder open as `dir` (AT_FDCWD: `target` and the temp file are paths). On failure the temp file
// is removed and the error carries the system's text alone.
[[nodiscard]] Status place_temp_file(int dir, TempFile created, const std::string& target,
                                     const std::vector<std::string_view>& parts, bool sync);

// rename(2) that never replaces: kAlreadyExists when `to` exists (a file, a folder or a link).
// Where the file system has no such rename, a hard link and an unlink do the same.
[[nodiscard]] Status rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// fsync of a file's contents; errors carry the system's text alone.
[[nodiscard]] Status sync_file(const std::filesystem::path& p);

// fsync of a folder, so that a rename inside it is durable; "." when `dir` is empty.
[[nodiscard]] Status sync_folder(const std::filesystem::path& dir);

}  // namespace tarnwick::util

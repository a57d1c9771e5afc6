// Where `tarnwick export` writes its file: the path walked once with each folder held open, every
// link checked on the way, and then written in the folder held at the end with no second lookup
// by name. Values only; one target belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::io {

struct ExportTarget {
  // One of this process's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to
  // one): written as it is, never reopened, truncated or closed. -1 for a file in `folder`.
  int descriptor = -1;
  util::UniqueFd folder;        // the folder, held open, whose entry `name` is written
  std::filesystem::path shown;  // that folder's path as errors name it
  std::string name;
  std::optional<struct stat> found;  // what the walk found at `name`; nothing for a new file
};

// Walks `path` from "/" or ".", following each link only where the rule for shared folders
// allows it (a link of another user in a sticky world-writable folder is refused) and at most 40
// links in all. A missing last name is a new file, unless a link named it (a dangling link).
[[nodiscard]] Result<ExportTarget> find_export_target(const std::filesystem::path& path);

// Whether `target` is a descriptor leading to the very open file standard output is (fd 1, a copy
// such as `3>&1` makes), or a file written in place (a descriptor, a FIFO) that is the same file
// as standard output though opened apart, unless that is a character device: what the command
// says about its work then goes elsewhere, so that the data stays pure.
[[nodiscard]] bool reaches_standard_output(const ExportTarget& target);

// Refuses a target that is the database file `store_file` (named as store::file_full_path names
// it) or its "-wal", "-shm" or "-journal": the same file (a hard link, a descriptor onto it) or
// the same name in the same folder, whether that file exists yet or not.
[[nodiscard]] Status refuse_store_files(const ExportTarget& target, const std::string& store_file);

// Writes `pieces` to `target`: a regular file (or a new one) is replaced by a temp file renamed
// over it in the held folder, keeping at most the permissions the old file had (a new file gets
// 0666, or 0600 when `owner_only`, less the umask); a FIFO or device is opened in the held folder
// and written only when it is still the one the walk found; a descriptor is written as it is.
[[nodiscard]] Status write_export_target(const ExportTarget& target,
                                         const std::vector<std::string_view>& pieces,
                                         bool owner_only);

}  // namespace tarnwick::cli::commands::io

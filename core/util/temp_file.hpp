// The temporary file of an atomic write: a new file beside the one the write replaces, created
// exclusively so that no two writers ever share one. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::util {

struct TempFile {
  int fd = -1;  // open for writing; the caller's to close
  std::filesystem::path path;
};

// Creates "<prefix>.tmp-<pid>-<n>" in `dir` (the current folder when empty) with
// O_CREAT|O_EXCL|O_NOFOLLOW and `mode` (before the creation mask). A name that is taken, as by
// the file of a killed writer whose pid this process has now, is passed over for another with a
// random part; a leftover is never opened or removed. The error names the file that could not be
// created: "cannot create <path>", caused by the system's text (code kNotFound for ENOENT).
[[nodiscard]] Result<TempFile> create_temp_file(const std::filesystem::path& dir,
                                                std::string_view prefix, mode_t mode);

}  // namespace tarnwick::util

// The temporary files and folders the program makes outside the store: each created new and
// exclusively, so that no two writers ever share one and no name that exists (another process's,
// a killed one's, a planted link) is ever taken over. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/util/interrupt_cleanup.hpp"
#include "core/util/result.hpp"

namespace tarnwick::util {

struct TempFile {
  int fd = -1;  // open for writing; the caller's to close
  std::filesystem::path path;
  // Registered before an interrupting signal can come in; forgotten when this goes (or on
  // release(), once the file is renamed into place).
  RemoveOnInterrupt on_signal;
};

// Creates "<prefix>.tmp-<pid>-<n>" in `dir` (the current folder when empty) with
// O_CREAT|O_EXCL|O_NOFOLLOW and `mode` (before the creation mask). A name that is taken, as by
// the file of a killed writer whose pid this process has now, is passed over for another with a
// random part; a leftover is never opened or removed. The error names the file that could not be
// created: "cannot create <path>", caused by the system's text (code kNotFound for ENOENT).
// The file is registered for removal should a signal end the process while it is a temp file.
[[nodiscard]] Result<TempFile> create_temp_file(const std::filesystem::path& dir,
                                                std::string_view prefix, mode_t mode);

// create_temp_file in the folder open as `dir` (openat on the descriptor, so the folder is the
// one that was opened, whatever its path names now). `shown` is that folder's path: the returned
// path is `shown` joined with the new name, and errors name it too. It is registered through
// `dir`, which must stay open while the TempFile lives.
[[nodiscard]] Result<TempFile> create_temp_file_at(int dir, const std::filesystem::path& shown,
                                                   std::string_view prefix, mode_t mode);

// A new database under a temp name, registered for removal (with what SQLite keeps beside it)
// should a signal end the process before the owner renames it into place or removes it.
struct TempDatabase {
  std::filesystem::path path;
  RemoveOnInterrupt on_signal;  // release() once the file is renamed into place
};

// create_temp_file for a new database: a name is passed over too while a file SQLite keeps beside
// a database ("-journal", "-wal", "-shm") exists under it, so that no log another process left
// can ever be read into the new one. The file is created empty and closed; SQLite opens it as a
// new database. It is registered before an interrupting signal can come in.
[[nodiscard]] Result<TempDatabase> create_temp_database(const std::filesystem::path& dir,
                                                        std::string_view prefix, mode_t mode);

// Removes the database file `p` and the files SQLite keeps beside it ("-journal", "-wal", "-shm");
// what is missing or cannot be removed is passed over.
void remove_database_files(const std::filesystem::path& p);

// The system's folder for temporary work: the first of TMPDIR, TMP, TEMP and TEMPDIR that is set
// and not empty, else /tmp. A variable that names no folder is a kInvalidArgument that names it
// and says what to do: "TMPDIR names no folder: /nonexistent (No such file or directory); point
// TMPDIR at a folder that exists, or unset it to use /tmp".
[[nodiscard]] Result<std::filesystem::path> temp_folder();

// The folder form: creates "<prefix>-<pid>-<n>" in `dir` with mkdir(2) and mode 0700, which never
// takes over an existing folder, file or link; a taken name is passed over as above. Errors as
// create_temp_file's.
[[nodiscard]] Result<std::filesystem::path> create_temp_dir(const std::filesystem::path& dir,
                                                            std::string_view prefix);

// A folder made by create_temp_dir, removed with all it holds when the owner goes, or should a
// signal end the process first (it is registered before one can come in).
class TempDir {
 public:
  [[nodiscard]] static Result<TempDir> create(const std::filesystem::path& dir,
                                              std::string_view prefix);
  TempDir(TempDir&& other) noexcept
      : path_(std::move(other.path_)), on_signal_(std::move(other.on_signal_)) {
    other.path_.clear();
  }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir(std::filesystem::path path, RemoveOnInterrupt on_signal)
      : path_(std::move(path)), on_signal_(std::move(on_signal)) {}
  std::filesystem::path path_;
  RemoveOnInterrupt on_signal_;  // forgotten once the folder is removed
};

}  // namespace tarnwick::util

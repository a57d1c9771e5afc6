// The locks under which this process copies a database file that other processes may be using,
// with its log and journal, as one consistent state: those SQLite's unix file layer takes for a
// reader, taken by hand on open-file descriptions. A CopyLocks belongs to one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/util/result.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::store {

// Which file a name led to when it was opened.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The file open as `fd`; kIo naming `shown` when it cannot be read.
[[nodiscard]] Result<FileId> file_id(int fd, const std::filesystem::path& shown);

// Opens a file SQLite keeps beside a database ("<db>-wal", "-journal", "-shm") for reading, as
// SQLite opens it: never through a link, never waiting on a fifo, never creating it. A missing
// file gives an empty descriptor; one that is not a regular file is refused (kInvalidArgument,
// "<path> is not a regular file"); any other failure is kIo ("cannot open <path>: <why>").
[[nodiscard]] Result<util::UniqueFd> open_beside(const std::string& path);

class CopyLocks {
 public:
  // Takes the locks on the database file open for reading as `db` (whose name SQLite knows it by
  // is `db_file`; see file_full_path) and on its shared-memory index where one exists, retrying
  // in short sleeps for up to `wait_ms` while other processes hold locks that keep them out
  // (then kBusy, "cannot read <shown>: it is locked by another process"). `db` must stay open
  // while this lives.
  [[nodiscard]] static Result<CopyLocks> take(int db, const std::string& db_file,
                                              const std::filesystem::path& shown, int wait_ms);
  CopyLocks(CopyLocks&& other) noexcept;
  CopyLocks& operator=(CopyLocks&&) = delete;
  CopyLocks(const CopyLocks&) = delete;
  CopyLocks& operator=(const CopyLocks&) = delete;
  // Lets every lock go.
  ~CopyLocks();

  // The shared-memory index locked, if there was one when the locks were taken.
  const std::optional<FileId>& index() const { return index_; }

 private:
  CopyLocks(int db, util::UniqueFd index_fd, std::optional<FileId> index);

  int db_;  // not owned; -1 once moved from
  util::UniqueFd index_fd_;
  std::optional<FileId> index_;
};

// The file under `path` now, without following a link; none when nothing is there.
[[nodiscard]] std::optional<FileId> file_id_at(const std::string& path);

}  // namespace tarnwick::store

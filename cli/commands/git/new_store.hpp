// A store that a command builds whole before it appears under its name (checkout, clone): made
// afresh beside that name, registered for removal should a signal end the process while it is
// built, and renamed into place only when complete. Belongs to one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/store/pool.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {

class NewStore {
 public:
  // Creates the empty database ".<name>.<purpose>.tmp-<pid>-<n>" beside `target` with `mode`
  // (before the creation mask), passing over every name another process left, as
  // create_temp_database does.
  [[nodiscard]] static Result<NewStore> create(const std::filesystem::path& target,
                                               std::string_view purpose, mode_t mode);
  NewStore(NewStore&& other) noexcept;
  NewStore& operator=(NewStore&&) = delete;
  NewStore(const NewStore&) = delete;
  NewStore& operator=(const NewStore&) = delete;
  // Removes the temporary database and the files SQLite kept beside it, unless it was placed.
  ~NewStore();

  // The temporary database, to open and fill; closed (and its log folded) before place().
  const std::filesystem::path& path() const { return path_; }

  // Renames the temporary database onto the target (over a store there only with `replace`:
  // otherwise a name taken meanwhile is kAlreadyExists and nothing moves), then syncs the folder.
  // Its "-wal" and "-shm" are removed first: the log was folded into the file.
  [[nodiscard]] Status place(bool replace);
  // Whether place() renamed the store onto the target (its folder's sync may still have failed).
  bool placed() const { return path_.empty(); }

 private:
  NewStore(std::filesystem::path path, std::filesystem::path target,
           util::RemoveOnInterrupt guard);

  std::filesystem::path path_;
  std::filesystem::path target_;
  util::RemoveOnInterrupt guard_;
};

// Folds the store's write-ahead log into its database file, so that the file stands alone once
// the store is closed. Call after the last write. kBusy when the store's own checkpoint thread
// held the log past the busy timeout.
[[nodiscard]] Status fold_log(const store::CausalStore& store);

}  // namespace tarnwick::cli::commands::git

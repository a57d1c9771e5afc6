// The file `sleep --restore` takes a store from: only ever read, under the locks SQLite's own
// readers take, into a private copy beside the target that SQLite settles there (a hot journal
// rolled back, the log folded in) and that is both what the full check reads and what the store
// is restored from. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "cli/commands/misc/restore_folder.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::misc {

// A restore source as SQLite reads it, copied into a folder of its own that goes with this
// object: one standalone database file.
class SourceCopy {
 public:
  explicit SourceCopy(RestoreFolder folder);
  SourceCopy(SourceCopy&&) = default;

  const std::filesystem::path& db() const { return db_; }
  const RestoreFolder& folder() const { return folder_; }

 private:
  RestoreFolder folder_;
  std::filesystem::path db_;
};

// Refuses `source` on what its header and length tell (not a regular file, not a database, cut
// short) and where the file it leads to is not under the name SQLite looks for its log beside
// (a descriptor of a deleted file, say); then copies it, with its log and journal as they lie
// beside that file, under the locks SQLite's readers take (waiting for them up to the busy
// timeout), into a new private folder in `target`'s folder, and lets SQLite roll a hot journal
// back and fold the log in there. The copy is no wider than the source. Errors name `source` and
// `target`, never the copy: a missing folder is "cannot create <target> from <source>: No such
// file or directory" ("cannot replace <target> with <source>: …" where the target exists); a full
// disk is "cannot restore <target>: no room in <folder> for a copy of <source> (<size>): <why>".
[[nodiscard]] Result<SourceCopy> copy_source(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// Refuses `copy` unless it is a whole, sound store of this program (kInvalidArgument, "not a
// tarnwick store: <source> (<why>)"). Reads the whole file.
[[nodiscard]] Status check_restorable(const SourceCopy& copy, const std::filesystem::path& source);

}  // namespace tarnwick::cli::commands::misc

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
  SourceCopy(RestoreFolder folder, nlink_t links, bool alone);
  SourceCopy(SourceCopy&&) = default;

  const std::filesystem::path& db() const { return db_; }
  const RestoreFolder& folder() const { return folder_; }
  // The links of the source's file, and whether no log or journal that SQLite reads from lay
  // beside the name it was read by: a log beside another of its names, if any, went unread.
  nlink_t links() const { return links_; }
  bool alone() const { return alone_; }

 private:
  RestoreFolder folder_;
  std::filesystem::path db_;
  nlink_t links_;
  bool alone_;
};

// Refuses `source` on what its header and length tell (not a regular file, not a database, cut
// short) and where the file it leads to is not under the name SQLite looks for its log beside
// (a descriptor of a deleted file, say); then copies it, with its log and journal as they lie
// beside that file, under the locks SQLite's readers take (waiting for them up to the busy
// timeout), into a new private folder in `target`'s folder, and lets SQLite roll a hot journal
// back and fold the log in there. Where another file takes the name before the locks are had,
// all starts over from the name, a few times at most (then kBusy, "cannot read <source>: other
// files kept taking its name while it was read"). Dead restores' folders are removed first
// (remove_dead_restores); the private folder is made only once the locks are had, so a restore
// killed while it waits for them leaves nothing. The copy is no wider than the source. Errors name
// `source` and `target`, never the copy: a missing folder is "cannot create <target> from <source>:
// No such file or directory" ("cannot replace <target> with <source>: …" where the target exists);
// a full disk is "cannot restore <target>: no room in <folder> for a copy of <source> (<size>):
// <why>".
[[nodiscard]] Result<SourceCopy> copy_source(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// Refuses `copy` unless it is a whole, sound store of this program (kInvalidArgument, "not a
// tarnwick store: <source> (<why>)"; where <why> is of what the file holds and its log may lie
// beside another of its several names, it ends "; the file has <n> links, and its log may lie
// beside another of its names"). Reads the whole file.
[[nodiscard]] Status check_restorable(const SourceCopy& copy, const std::filesystem::path& source);

}  // namespace tarnwick::cli::commands::misc

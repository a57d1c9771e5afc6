// The file `sleep --restore` takes a store from: only ever read, through a private copy of it and
// its log that is both what the full check reads and what the store is restored from. Stateless;
// safe from any thread.
#pragma once

#include <filesystem>

#include "core/util/result.hpp"
#include "core/util/temp_file.hpp"

namespace tarnwick::cli::commands::misc {

// A restore source's database file and log, copied into a folder of their own that goes with
// this object.
class SourceCopy {
 public:
  explicit SourceCopy(util::TempDir dir);
  SourceCopy(SourceCopy&&) = default;

  // The copied database file; its log, when the source had one, lies beside it.
  const std::filesystem::path& db() const { return db_; }

 private:
  util::TempDir dir_;
  std::filesystem::path db_;
};

// Refuses `source` on what its header and length tell (not a regular file, not a database, cut
// short), then copies it and its log into a new private folder in `target`'s folder, the copy no
// wider than the source. Errors name `source` and `target`, never the copy: a missing folder is
// "cannot create <target> from <source>: No such file or directory" ("cannot replace <target>
// with <source>: …" where the target exists).
[[nodiscard]] Result<SourceCopy> copy_source(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// Refuses `copy` unless it is a whole, sound store of this program (kInvalidArgument, "not a
// tarnwick store: <source> (<why>)"). Reads the whole file.
[[nodiscard]] Status check_restorable(const SourceCopy& copy, const std::filesystem::path& source);

}  // namespace tarnwick::cli::commands::misc

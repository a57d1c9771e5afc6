// Whole-database copies through SQLite's online backup: a copy holds every committed page, those
// still in the write-ahead log included, and never a half-written state. Safe from any thread.
#pragma once

#include <filesystem>

#include "core/store/pool.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Where a copy goes: over what `dest` holds, or only to a name that nothing holds (else
// kAlreadyExists, and nothing is left behind).
enum class Placement { kReplace, kNew };

// Writes a standalone copy of the store to `dest`. The copy is made beside `dest` under a
// temporary name, synced and renamed into place, so `dest` holds either what it held before or
// the whole copy. The copy is no wider than the store's file (its mode, masked by the creation
// mask). `dest` must not be a database that anyone has open.
[[nodiscard]] Status backup_to(const CausalStore& store, const std::filesystem::path& dest,
                               Placement placement = Placement::kReplace);

// backup_to with Placement::kNew, for a copy its maker may yet take away (a command's backup,
// unwanted should the command stop before its work is done): from the moment the copy appears
// under `dest` it is registered for removal should a signal end the process, until the caller
// releases the returned registration.
[[nodiscard]] Result<util::RemoveOnInterrupt> backup_to_new_registered(
    const CausalStore& store, const std::filesystem::path& dest);

// As above from the database file `source`, only read, but opened as SQLite opens a store (read-
// only where it cannot be written): should this be the last connection to it, closing folds its
// log in and removes the files SQLite keeps beside it, as it would for any store in WAL mode.
[[nodiscard]] Status backup_file_to(const std::filesystem::path& source,
                                    const std::filesystem::path& dest,
                                    Placement placement = Placement::kReplace);

// Replaces the contents of the database file `target` with those of the database file `source`.
// The pages go through the target's own pager and log, so a target in use stays consistent:
// readers see the old or the new contents, and no stale log frame of the old contents can apply
// over the new ones. A missing `target` is made as backup_file_to makes a copy (whole or not at
// all, no wider than `source`); a log or journal left under its name refuses it (kAlreadyExists).
// Errors name the source as `shown`, when given: the name the user knows it by.
[[nodiscard]] Status replace_from(const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const std::filesystem::path& shown = {});

}  // namespace tarnwick::store

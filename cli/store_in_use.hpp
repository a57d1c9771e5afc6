// Whether another process has a store's database file open, for the commands that replace the
// file wholesale (checkout, sleep --restore). Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::cli {

// True when a process other than this one has the database open (it holds a lock on the
// database file or on its shared-memory index). Call it while this process has no connection
// to the file: closing a descriptor of a file drops this process's locks on it.
bool held_by_other_process(const std::filesystem::path& db);

// Refuses (kBusy, "database is in use by another process; stop it before <action>") while
// another process has the database open; a missing file is never in use.
[[nodiscard]] Status refuse_if_in_use(const std::filesystem::path& db, std::string_view action);

}  // namespace tarnwick::cli

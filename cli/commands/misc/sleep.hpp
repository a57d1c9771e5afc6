// The sleep command: one consolidation cycle over a store in place, on a compacted copy beside
// it (--immutable), or making such a copy the live store (--restore). Calling thread only.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// The stem given to copies and backups of a store path without a file name.
inline constexpr const char* default_db_stem = "causal";

// The store file's name up to its last dot (a name without one, or whose only dot leads, whole);
// default_db_stem when the path names no file.
std::string db_stem(const std::filesystem::path& db);

// `args` follow the command word. Results on `out`, progress and notices on `err`. --restore is
// refused while another process has the store open, and for a file that is not a whole store of
// this program.
CommandResult sleep(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

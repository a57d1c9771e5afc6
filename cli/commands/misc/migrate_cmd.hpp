// The `migrate` command: brings one store file to the current schema on a plain connection of
// its own and reports the version before and after. Runs on the calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// `args` follow the command word: "--db <PATH>". Creates the file's folder and the file.
CommandResult migrate(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

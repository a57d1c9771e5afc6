// The `log` command: the commit chain, newest first; the store is never opened. Runs on the
// calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::git {

// `log [--oneline] [--limit N] [--db P]`. Each object is read and verified once.
CommandResult log(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::git

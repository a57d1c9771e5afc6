// push, pull and clone: moving snapshot commits between the local state folder and a remote by
// fast-forward only. Objects from a remote are downloaded once, verified, and kept apart until
// the whole chain is known good; a failed pull or clone leaves the local objects, store and
// branch as they were (a failed clone removes what it created). Run on the calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::git {

// `push [<remote|path>] [--db P]`: uploads the local commits the remote lacks, then its head.
CommandResult push(const Args& args, std::ostream& out, std::ostream& err);
// `pull [<remote|path>] [--db P]`: imports the remote's newer commits (align on) after a backup.
CommandResult pull(const Args& args, std::ostream& out, std::ostream& err);
// `clone <path|remote|url> [--db P]`: a new store from a remote's history, with "origin" set.
CommandResult clone(const Args& args, std::ostream& out, std::ostream& err);

// `cloud register <agent> <url> | list <url> | revoke <agent> <url> [--db P]`.
CommandResult cloud(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::git

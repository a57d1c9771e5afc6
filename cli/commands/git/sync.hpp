// push, pull and clone: moving snapshot commits between the local state folder and a remote by
// fast-forward only. Objects from a remote are downloaded once, verified, kept apart and applied
// in one transaction; they join the local objects only once the store holds them, so a failed
// pull or clone leaves the local objects, store and branch as they were (a failed clone removes
// what it created). A push moves the remote head only from the head it read first. Run on the
// calling thread.
#pragma once

#include <ostream>

#include <string>
#include <utility>
#include <vector>

#include "cli/commands/command.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {

// `push [<remote|path>] [--db P]`: uploads the local commits the remote lacks, then its head.
// To a folder remote an object over max_remote_object() is refused before anything is sent, and
// missing folders are made, but not through a link that leads nowhere (refused, naming it).
CommandResult push(const Args& args, std::ostream& out, std::ostream& err);
// `pull [<remote|path>] [--db P]`: imports the remote's newer commits (align on) after a backup.
CommandResult pull(const Args& args, std::ostream& out, std::ostream& err);
// `clone <path|remote|url> [--db P]`: a new store from a remote's history, with "origin" set.
CommandResult clone(const Args& args, std::ostream& out, std::ostream& err);

// The store's live edges, newest first (by discovered_at, then id): (cause text, effect text) of
// at most 3, as clone reports them. Edges whose chunk is missing are left out.
Result<std::vector<std::pair<std::string, std::string>>> recent_lessons(
    const store::CausalStore& store);

// `cloud register <agent> <url> | list <url> | revoke <agent> <url> [--db P]`.
CommandResult cloud(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::git

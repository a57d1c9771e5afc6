// The link command: runs the chain linker over the command's database. Runs on the calling
// thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::chain_linker {

// Given the whole argument list, command word first. "--db <PATH>" (the last one wins) names
// the database, else the default one; other words are ignored. The report goes to `out`; an
// error is returned for the command entry to print, after whatever the report already printed.
cli::CommandResult link_chains(const cli::Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::chain_linker

// The command dispatcher: picks the command by the first argument and runs it on the calling
// thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// `args` are all arguments after the program name. No argument, or a first argument that is no
// command name (names are case-sensitive), starts the MCP server on stdin/stdout. Command
// results go to `out`, notices to `err`; a returned error is printed by the command entry.
CommandResult dispatch(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

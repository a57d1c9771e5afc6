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

// True when `args` make the program serve (the stdio server, or `http`) rather than run a command
// that returns by itself; the settings commands that the command entry handles count as commands.
bool starts_server(const Args& args);

}  // namespace tarnwick::cli::commands::misc

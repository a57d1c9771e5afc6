// The no-command mode: the memory's MCP tools served to one client over stdin and stdout.
// Standard output carries only the protocol; diagnostics go to the logger on standard error.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "cli/commands/command.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::cli::commands::misc {

// Serves MCP on the process's stdin/stdout until the client closes its input. An error
// "MCP server error: …" when the client never completes initialization.
[[nodiscard]] Status serve_stdio(const std::shared_ptr<memory::Memory>& memory);

// The one line written to standard error when standard input is a terminal: that the server
// waits for JSON-RPC there, and which word (the first argument) was not a command.
std::string terminal_notice(const Args& args);

// The dispatcher's entry: opens the default database, builds the Memory ("mcp-stdio") with its
// prewarm thread and serves. When standard input is a terminal, writes terminal_notice(args) to
// `err` first; the arguments are otherwise ignored.
CommandResult run_stdio_server(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

// The no-command mode: the memory's MCP tools served to one client over stdin and stdout.
// Standard output carries only the protocol; diagnostics go to the logger on standard error.
#pragma once

#include <iosfwd>
#include <memory>

#include "cli/commands/command.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::cli::commands::misc {

// Serves MCP on the process's stdin/stdout until the client closes its input. An error
// "MCP server error: …" when the client never completes initialization.
[[nodiscard]] Status serve_stdio(const std::shared_ptr<memory::Memory>& memory);

// The dispatcher's entry: opens the default database, builds the Memory ("mcp-stdio") with its
// prewarm thread and serves. Arguments are ignored.
CommandResult run_stdio_server(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

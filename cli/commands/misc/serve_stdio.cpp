/*
 * Serves the no-command mode. run_stdio_server writes a notice when a person sits at the terminal,
 * opens the default store, wraps it in a Memory with a prewarm thread and hands that to
 * serve_stdio. serve_stdio joins a MemoryServer handler, a blocking pool, a session and a stdio
 * transport, then blocks until the transport ends. A failed initialization is the only error
 * serve_stdio reports.
 */
#include "cli/commands/misc/serve_stdio.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <ostream>

#include "cli/lib.hpp"
#include "cli/mcp/pool.hpp"
#include "cli/mcp/session.hpp"
#include "cli/mcp/stdio_transport.hpp"
#include "cli/server/allocator.hpp"
#include "cli/server/memory_server.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/store/edges.hpp"
#include "core/util/log.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kTarget = "tarnwick_cli::commands::misc";

}  // namespace

// With no arguments the notice says no command was given. Otherwise it names the first argument,
// passed through terminal_text::visible, as the word that is not a command.
std::string terminal_notice(const Args& args) {
  const std::string what =
      args.empty() ? std::string("no command given")
                   : fmt::format("'{}' is not a command", terminal_text::visible(args.front()));
  return fmt::format(
      "tarnwick: {}; serving MCP over stdio, waiting for JSON-RPC on standard input (Ctrl-C "
      "ends it; `tarnwick help` lists the commands)\n",
      what);
}

Status serve_stdio(const std::shared_ptr<memory::Memory>& memory) {
  auto handler = std::make_shared<server::MemoryServer>(memory, server::kStdioServerLabel);
  auto pool = std::make_shared<mcp::BlockingPool>();
  auto session = mcp::Session::create(handler, pool);
  mcp::StdioTransport transport(STDIN_FILENO, STDOUT_FILENO, session);
  transport.start();
  // Blocks until the client completes the MCP handshake or the transport stops. A failure is
  // rewrapped as kIo under the "MCP server error" prefix.
  if (Status init = transport.wait_initialized(); !init.ok()) {
    // Let the reader finish before the transport goes away.
    (void)transport.wait();
    return Error(ErrorCode::kIo, "MCP server error: " + init.error().to_string());
  }
  log::info(kTarget, "MCP server initialized; waiting for shutdown");
  (void)transport.wait();  // why the service ended is not examined
  log::info(kTarget, "MCP server shut down");
  return ok_status();
}

CommandResult run_stdio_server(const Args& args, std::ostream& /*out*/, std::ostream& err) {
  // A client pipes its requests in; a person at a terminal would otherwise face a silent wait.
  if (::isatty(STDIN_FILENO) == 1) {
    err << terminal_notice(args);
    err.flush();
  }
  server::bound_server_allocator();
  const std::string path = db_path();
  TW_TRY(prepare_db_dir(path));
  log::info(kTarget, "Opening tarnwick DB at " + path);
  TW_ASSIGN_OR_RETURN(store::CausalStore store, open_store(path));
  // A failed edge count is logged as zero rather than stopping the server.
  const int64_t edges = store::count_edges(store).value_or(0);
  log::info(kTarget, "Tarnwick ready: " + std::to_string(edges) + " existing edges");
  auto memory = std::make_shared<memory::Memory>(std::move(store), "mcp-stdio");
  memory::spawn_prewarm(memory, &memory::warm_read_caches);
  TW_TRY(serve_stdio(memory));
  return 0;
}

}  // namespace tarnwick::cli::commands::misc

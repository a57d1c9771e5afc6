/*
 * Passes every request, with this server and its context, to the tools dispatcher and returns that
 * outcome.
 */
#include "cli/server/memory_server.hpp"

#include "cli/server/tools/dispatch.hpp"

namespace tarnwick::cli::server {

mcp::Outcome MemoryServer::handle(const mcp::Message& request, mcp::RequestContext& context) {
  return tools::dispatch_request(*this, request, context);
}

}  // namespace tarnwick::cli::server

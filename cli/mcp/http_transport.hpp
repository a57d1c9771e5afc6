// Stateless streamable HTTP for the MCP protocol layer: every POST is served by a new Session
// over a handler from the session factory (no initialize needed first) and answered with one
// application/json body; no session id is issued and one that is sent is ignored. serve() runs
// the whole request on the calling thread, which should be a blocking-pool thread.
#pragma once

#include <functional>
#include <memory>

#include "cli/http/message.hpp"
#include "cli/mcp/pool.hpp"
#include "cli/mcp/session.hpp"

namespace tarnwick::cli::mcp {

using SessionFactory = std::function<std::shared_ptr<ServerHandler>()>;

// One /mcp request: 405 "Allow: POST" for another method; 406 without both JSON and event
// streams in Accept; 415 for a body that is not JSON; 400 for an unknown MCP-Protocol-Version,
// malformed JSON (-32700) or a batch (-32600); 202 for notifications and responses; else 200
// with the request's JSON-RPC answer.
http::Response serve(const http::Request& request, const SessionFactory& factory,
                     const std::shared_ptr<BlockingPool>& pool);

}  // namespace tarnwick::cli::mcp

// The MCP request handler's one entry: answers initialize, ping, tools/list, tools/call and the
// fixed default methods. Keeps no state between requests; safe to call from several threads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/mcp/jsonrpc.hpp"
#include "cli/mcp/session.hpp"
#include "cli/server/tools/tool_table.hpp"

namespace tarnwick::cli::server {
class MemoryServer;
}

namespace tarnwick::cli::server::tools {

// The fixed identity of this protocol implementation in the initialize result.
inline constexpr std::string_view kImplementationName = "tarnwick-mcp";
inline constexpr std::string_view kImplementationVersion = "1.0.0";

mcp::Outcome dispatch_request(const MemoryServer& server, const mcp::Message& request,
                              mcp::RequestContext& context);

// A copy of the published tool of that name, from a new table.
std::optional<PublishedTool> lookup_tool(std::string_view name);

// The published tools of a new table, in ascending byte order of their names.
std::vector<PublishedTool> sorted_tool_list();

}  // namespace tarnwick::cli::server::tools

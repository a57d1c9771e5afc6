// The `http` command: the memory as a network service (MCP over streamable HTTP at /mcp, the
// operator routes, the sync routes) on one listener, for one store or one store per tenant.
// Runs until the process is stopped.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands/command.hpp"
#include "cli/mcp/http_transport.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::tenant {
class TokenRegistry;
}

namespace tarnwick::cli::commands::misc {

inline constexpr uint16_t kDefaultHttpPort = 9938;
inline constexpr std::string_view kDefaultHttpHost = "127.0.0.1";

struct HttpOptions {
  std::string host = std::string(kDefaultHttpHost);
  uint16_t port = kDefaultHttpPort;
};

// "--port N" (decimal, optional "+", at most 65535; an unusable value keeps the previous port)
// and "--host H" (as given); anything else, and an option without a value, is ignored.
HttpOptions parse_http_options(const Args& args);

// The start-up notice about /metrics and /debug/*, one or two lines, each ending in "\n".
std::string auth_notice(const std::string& host, const std::optional<std::string>& auth_token);

// Single-store mode's session factory: each call a MemoryServer ("mcp-http") over the one Memory
// built here over `store`, whose graph and read caches a detached thread starts to prewarm.
mcp::SessionFactory make_http_session_server(store::CausalStore store);

// Binds and serves until the process ends; an error when binding or serving fails. Start-up
// lines go to `err`.
[[nodiscard]] Status serve_http(const std::string& host, uint16_t port, store::CausalStore store,
                                const std::optional<std::string>& auth_token,
                                std::shared_ptr<tenant::TokenRegistry> registry, std::ostream& err);

CommandResult http(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

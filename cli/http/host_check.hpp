// The Host allow-list and the Origin check in front of /mcp, /metrics and /debug/*. The list is
// fixed at start-up; the checks are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/http/message.hpp"

namespace tarnwick::cli::http {

// How a container reaches the machine that runs it.
inline constexpr std::string_view kContainerHostAlias = "host.docker.internal";

// "localhost", "127.0.0.1", "::1", the container host alias, then the pieces of `extra` (split
// at ",", trimmed, empty ones dropped) in their order; duplicates are kept.
std::vector<std::string> allowed_hosts(const std::optional<std::string>& extra);

// The host of an authority ("name:port", "[v6]:port", "name"): port and IPv6 brackets removed.
std::string_view authority_host(std::string_view authority);

// Nothing when the request may pass. Otherwise the refusal: 400 "Bad Request: missing Host
// header" without a host; 400 "Bad Request: more than one Host header" (or "Origin") when the
// header is repeated, since peers may read either copy; 403 "Forbidden: Host header is not
// allowed" for a host outside the list (no port, no brackets, ASCII case ignored); 403
// "Forbidden: Origin header is not allowed" for an Origin that is present but names no allowed
// host ("null" included).
std::optional<Response> check_host_and_origin(const RequestHeader& request,
                                              const std::vector<std::string>& allowed);

// check_host_and_origin() as a route's guard, decided before the body is read.
Guard host_guard(std::vector<std::string> allowed);
// `next` behind check_host_and_origin(), for a handler used outside a router.
Handler guard_host(std::vector<std::string> allowed, Handler next);

}  // namespace tarnwick::cli::http

// The agent id rule of the sync server, shared with the `cloud` client. Pure function.
#pragma once

#include <string_view>

namespace tarnwick::cli::server::sync {

// 1 to 64 bytes of ASCII letters, digits, ".", "_" or "-", and neither "." nor "..".
bool valid_agent_id(std::string_view id);

}  // namespace tarnwick::cli::server::sync

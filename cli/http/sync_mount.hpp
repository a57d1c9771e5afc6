// Where the snapshot-sync routes join the HTTP service's router: "/agents" and every path below
// it, with their own token layers and body limits. Called once while the routes are assembled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/http/router.hpp"

namespace tarnwick::cli::http {

// Largest body the sync routes take (a snapshot object).
inline constexpr uint64_t kMaxSyncBodyBytes = 64ull * 1024 * 1024;

// Mounts the sync server's routes over `root`, handing them the optional HTTP auth token.
void mount_sync_routes(Router& router, const std::filesystem::path& root,
                       const std::optional<std::string>& auth_token);

}  // namespace tarnwick::cli::http

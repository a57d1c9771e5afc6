// Where the snapshot-sync routes join the HTTP service's router: "/agents" and every path below
// it, with their own token layers and body limits. Called once while the routes are assembled.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/http/router.hpp"
#include "cli/mcp/pool.hpp"
#include "cli/server/sync/router.hpp"

namespace tarnwick::cli::http {

// Mounts the sync server's routes over `root`; `auth_token` is their fallback token. Their
// decisions at the headers (405, 401, an announced body over the limit) run on the I/O thread;
// every handler, as it reads or writes files, runs on `pool`. A ref PUT whose ref another writer
// holds locked is tried again every few milliseconds for up to `ref_lock_wait` (then 503), and
// holds no thread of `pool` in between, so other requests never wait behind it.
void mount_sync_routes(Router& router, const std::filesystem::path& root,
                       const std::optional<std::string>& auth_token,
                       std::shared_ptr<mcp::BlockingPool> pool,
                       std::chrono::milliseconds ref_lock_wait = server::sync::kRefLockWait);

}  // namespace tarnwick::cli::http

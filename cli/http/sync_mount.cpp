#include "cli/http/sync_mount.hpp"

namespace tarnwick::cli::http {

void mount_sync_routes(Router& /*router*/, const std::filesystem::path& /*root*/,
                       const std::optional<std::string>& /*auth_token*/) {
  // The sync server's router is adapted here: router.mount("/agents", handler, kMaxSyncBodyBytes)
  // with a handler that converts the request and answer types. Until it is part of the build,
  // "/agents" paths answer 404 like any other unknown path.
}

}  // namespace tarnwick::cli::http

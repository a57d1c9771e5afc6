/*
 * Rejects an empty id, one over 64 bytes, ".", or "..", then checks each byte against the allowed
 * ASCII set: "a.b-1" passes, while "a/b" fails at "/".
 */
#include "cli/server/sync/agent_id.hpp"

namespace tarnwick::cli::server::sync {

bool valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarnwick::cli::server::sync

// The process-wide embedding client of the memory operations and the two ways to embed through
// it. Safe from any thread: requests through the shared client run one at a time per process
// (its mutex is held for the whole exchange); cached texts are answered without waiting.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "core/embed/client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::embed {

struct SharedEmbedClient {
  std::mutex mu;                      // held for each whole exchange
  std::optional<EmbedClient> client;  // guarded by mu; set once from the settings
};

// The shared slot when it holds a client. The settings are read once, at the first call of the
// process; later changes do not reach it.
SharedEmbedClient* shared_client();

// Absent without a shared client; otherwise the cached vector for exactly this text, or one
// exchange whose success is cached (failures never are).
[[nodiscard]] Result<std::optional<Vector>> embed_text(std::string_view text);

// embed_text() for a search query: queries and stored texts share the cache.
[[nodiscard]] Result<std::optional<Vector>> embed_query(std::string_view query);

// Tests only: forget the shared client (the next use reads the settings again) and the cache.
void reset_shared_state_for_testing();

}  // namespace tarnwick::embed

// The process-wide embedding client of the memory operations and the two ways to embed through
// it. Safe from any thread: requests through the shared client run one at a time per process
// (its mutex is held for the whole exchange); cached texts are answered without waiting. A forked
// child starts with a client and a cache of its own, whatever the parent's threads were doing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/embed/client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::embed {

struct SharedEmbedClient {
  std::mutex mu;                      // held for each whole exchange
  std::optional<EmbedClient> client;  // guarded by mu; set once from the settings
};

// The shared slot when it holds a client. The settings are read once, at the first call of the
// process (in a forked child, at the child's own first call); later changes do not reach it.
SharedEmbedClient* shared_client();

// Absent without a shared client; otherwise the cached vector for exactly this text, or one
// exchange whose success is cached (failures never are).
[[nodiscard]] Result<std::optional<Vector>> embed_text(std::string_view text);

// embed_text() in two steps, so that the caller can work while the request is in flight:
// start_embed_text() looks the text up and, on a miss, takes the shared client's lock and sends
// the request; finish() reads the reply, caches a success and lets the lock go. Meanwhile every
// other embedding of the process waits, so the caller must not wait on one itself. Dropped
// unfinished, the exchange is abandoned and nothing is cached. Belongs to the thread that
// started it.
class PendingEmbedding {
 public:
  PendingEmbedding(PendingEmbedding&&) noexcept = default;
  PendingEmbedding& operator=(PendingEmbedding&&) noexcept = default;
  PendingEmbedding(const PendingEmbedding&) = delete;
  PendingEmbedding& operator=(const PendingEmbedding&) = delete;
  ~PendingEmbedding() = default;

  // What embed_text() would have returned; once only.
  [[nodiscard]] Result<std::optional<Vector>> finish();

 private:
  friend PendingEmbedding start_embed_text(std::string_view text);
  explicit PendingEmbedding(Result<std::optional<Vector>> ready) : ready_(std::move(ready)) {}
  PendingEmbedding(std::unique_lock<std::mutex> lock, std::string text, PendingVector request)
      : lock_(std::move(lock)), text_(std::move(text)), request_(std::move(request)) {}

  std::optional<Result<std::optional<Vector>>> ready_;  // known without a request
  // Destroyed in reverse: an abandoned request goes before the lock is let go.
  std::unique_lock<std::mutex> lock_;
  std::string text_;
  std::optional<PendingVector> request_;
};

[[nodiscard]] PendingEmbedding start_embed_text(std::string_view text);

// embed_text() for a search query: queries and stored texts share the cache.
[[nodiscard]] Result<std::optional<Vector>> embed_query(std::string_view query);

// Tests only: forget the shared client (the next use reads the settings again) and the cache.
void reset_shared_state_for_testing();

}  // namespace tarnwick::embed

#include "core/embed/shared.hpp"

#include <atomic>

#include "core/embed/cache.hpp"
#include "core/util/fork_fresh.hpp"

namespace tarnwick::embed {
namespace {

enum SlotState : int { kUnset = 0, kNoClient = 1, kHasClient = 2 };

struct SlotHolder {
  // Initialisation has its own lock, so asking for the slot never waits on an exchange.
  std::mutex init_mu;
  std::atomic<int> state{kUnset};
  SharedEmbedClient slot;
};

// A child inherits the slot as the parent's threads left it: its lock may be held for an exchange
// by a thread the child does not have, and its idle connections are sockets the parent goes on
// using. So the child starts with a slot of its own, which reads the settings at its first use.
// The parent's is left as it is, never closed: closing a connection could send on a socket the
// parent still uses; the child's copies of its descriptors go when the child exits.
const util::ForkFresh<SlotHolder> g_holder;

SlotHolder& holder() { return g_holder.get(); }

}  // namespace

SharedEmbedClient* shared_client() {
  SlotHolder& h = holder();
  if (h.state.load(std::memory_order_acquire) == kUnset) {
    std::lock_guard<std::mutex> init(h.init_mu);
    if (h.state.load(std::memory_order_relaxed) == kUnset) {
      auto cfg = config_from_env();
      std::lock_guard<std::mutex> lock(h.slot.mu);
      if (cfg) h.slot.client.emplace(std::move(*cfg));
      h.state.store(cfg ? kHasClient : kNoClient, std::memory_order_release);
    }
  }
  return h.state.load(std::memory_order_acquire) == kHasClient ? &h.slot : nullptr;
}

PendingEmbedding start_embed_text(std::string_view text) {
  using Ready = Result<std::optional<Vector>>;
  SharedEmbedClient* shared = shared_client();
  if (shared == nullptr) return PendingEmbedding(Ready(std::optional<Vector>()));
  EmbeddingCache& cache = embedding_cache();
  // A hit needs no request, so it does not queue behind one in flight.
  if (auto hit = cache.lookup(text)) return PendingEmbedding(Ready(std::move(hit)));

  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->client) return PendingEmbedding(Ready(std::optional<Vector>()));
  // Another caller may have embedded this text while this one waited.
  if (auto hit = cache.lookup(text)) return PendingEmbedding(Ready(std::move(hit)));
  PendingVector request = start_request_embedding(*shared->client, text);
  return PendingEmbedding(std::move(lock), std::string(text), std::move(request));
}

Result<std::optional<Vector>> PendingEmbedding::finish() {
  if (ready_) {
    Result<std::optional<Vector>> out = std::move(*ready_);
    ready_.reset();
    return out;
  }
  if (!request_) return Error(ErrorCode::kInternal, "an embedding was read twice");
  PendingVector request = std::move(*request_);
  request_.reset();
  auto vector = request.finish();
  if (vector.ok()) embedding_cache().store(text_, *vector);
  lock_ = {};
  if (!vector.ok()) return std::move(vector).error();
  return std::optional<Vector>(std::move(*vector));
}

Result<std::optional<Vector>> embed_text(std::string_view text) {
  return start_embed_text(text).finish();
}

Result<std::optional<Vector>> embed_query(std::string_view query) {
  // No model here needs a query prefix, so a query is embedded exactly as written.
  return embed_text(query);
}

void reset_shared_state_for_testing() {
  SlotHolder& h = holder();
  {
    std::lock_guard<std::mutex> init(h.init_mu);
    std::lock_guard<std::mutex> lock(h.slot.mu);
    h.slot.client.reset();
    h.state.store(kUnset, std::memory_order_release);
  }
  embedding_cache().clear();
}

}  // namespace tarnwick::embed

/*
 * An LRU map from text to vector: a list holds entries most recent first, and a hash map of views
 * into the list nodes' own key strings finds an entry, so lookup and store move it to the front in
 * constant time and eviction drops the list's tail. One process-wide instance is kept in a
 * ForkFresh holder.
 */
#include "core/embed/cache.hpp"

#include "core/util/fork_fresh.hpp"

namespace tarnwick::embed {

std::optional<Vector> EmbeddingCache::lookup(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator in the index and the string its
  // key views stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void EmbeddingCache::store(std::string_view text, Vector vector) {
  if (capacity_ == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(text); it != index_.end()) {
    it->second->second = std::move(vector);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The index is erased first because its key views the string inside the tail node; popping the
    // node first would leave that view dangling during the erase.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::string(text), std::move(vector));
  // The index key views the node's own copy of the text, never the caller's, which may not outlive
  // the call.
  index_.emplace(order_.front().first, order_.begin());
}

size_t EmbeddingCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

void EmbeddingCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  index_.clear();
  order_.clear();
}

namespace {

// Replaced in a forked child, whose copy of the cache lock may be held by a parent thread.
const util::ForkFresh<EmbeddingCache> g_cache;

}  // namespace

EmbeddingCache& embedding_cache() { return g_cache.get(); }

}  // namespace tarnwick::embed

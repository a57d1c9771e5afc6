#include "core/embed/cache.hpp"

#include <pthread.h>

#include <atomic>

namespace tarnwick::embed {

std::optional<Vector> EmbeddingCache::lookup(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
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
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::string(text), std::move(vector));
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

// Created on first use and never destroyed; replaced in a forked child, whose copy of the cache
// lock may be held by a thread of the parent that the child does not have.
std::atomic<EmbeddingCache*> g_cache{nullptr};

void renew_in_child() {
  if (g_cache.load(std::memory_order_relaxed) != nullptr) {
    g_cache.store(new EmbeddingCache(), std::memory_order_release);
  }
}

// Registered as the library loads, so that no fork can come between a first use and the hook.
[[maybe_unused]] const int g_fork_hook = ::pthread_atfork(nullptr, nullptr, renew_in_child);

}  // namespace

EmbeddingCache& embedding_cache() {
  EmbeddingCache* cache = g_cache.load(std::memory_order_acquire);
  if (cache != nullptr) return *cache;
  auto* fresh = new EmbeddingCache();
  if (g_cache.compare_exchange_strong(cache, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *cache;
}

}  // namespace tarnwick::embed

// The embedding answer cache: the most recently used texts with their vectors. Safe from any
// thread; its own mutex is only ever taken after the shared client's, never before.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/embed/client.hpp"

namespace tarnwick::embed {

class EmbeddingCache {
 public:
  static constexpr size_t kCapacity = 256;

  explicit EmbeddingCache(size_t capacity = kCapacity) : capacity_(capacity) {}
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // A copy of the vector stored for exactly this text; the entry becomes the most recent.
  std::optional<Vector> lookup(std::string_view text);
  // Stores or replaces, making the entry the most recent; evicts the least recent when full.
  void store(std::string_view text, Vector vector);
  size_t size() const;
  void clear();

 private:
  using Entry = std::pair<std::string, Vector>;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first; guarded by mu_
  std::unordered_map<std::string_view, std::list<Entry>::iterator>
      index_;  // views into order_'s keys; guarded by mu_
};

// The process-wide cache in front of the shared client; created on first use, never destroyed.
// A forked child starts with an empty one.
EmbeddingCache& embedding_cache();

}  // namespace tarnwick::embed

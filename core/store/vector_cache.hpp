// In-memory copies of the vectors of live facts and live causal edges, so that a semantic search
// does not read and decode every blob on each query. One cache per store (shared by its copies);
// safe from any thread. The cache keeps a connection of its own: writes made through it (the
// embedding writers and edge invalidation of this module) update the copies in place, while a
// commit by any other connection or process changes that connection's data_version and makes
// the next read load the copies again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// A decoded vector with its squared norm, summed in element order as the cosine does. Vectors
// loaded together share one contiguous block, so a scan reads memory in order.
struct CachedVector {
  CachedVector(int64_t id_in, std::vector<float> values_in);
  CachedVector(int64_t id_in, std::shared_ptr<const float> data_in, size_t dim_in);
  std::span<const float> values() const { return {data.get(), dim}; }

  int64_t id = 0;
  std::shared_ptr<const float> data;  // may alias a shared block
  size_t dim = 0;
  double norm2 = 0.0;
};

struct CachedFact {
  FactRow row;
  CachedVector vector;
};

// Immutable snapshots, ascending by id; a write publishes a new snapshot sharing the entries.
using FactVectorSet = std::vector<std::shared_ptr<const CachedFact>>;
using EdgeVectorSet = std::vector<std::shared_ptr<const CachedVector>>;

// Cosine of `query` with every vector, exactly as cosine_similarity computes it; the vectors
// are visited several at a time so that their independent sums overlap.
void score_vectors(std::span<const float> query, std::span<const CachedVector* const> vectors,
                   std::span<double> scores);

class VectorCache {
 public:
  // The cache of the store's pool, created on first use.
  static std::shared_ptr<VectorCache> of(const CausalStore& store);

  explicit VectorCache(std::weak_ptr<ConnPool> pool) : pool_(std::move(pool)) {}

  // Live facts that have a well-formed vector, loading them when stale.
  [[nodiscard]] Result<std::shared_ptr<const FactVectorSet>> live_facts();
  // Live causal edges that have a well-formed vector, loading them when stale.
  [[nodiscard]] Result<std::shared_ptr<const EdgeVectorSet>> live_edges();

  // Run one write, through the cache's connection once the cache is in use, then bring the
  // copies in step with it. `write` must touch only what its name says.
  using Write = std::function<Status(Connection&)>;
  [[nodiscard]] Status write_fact_vector(const CausalStore& store, int64_t fact_id,
                                         std::span<const float> vector, const Write& write);
  [[nodiscard]] Status write_edge_vector(const CausalStore& store, int64_t edge_id,
                                         std::span<const float> vector, const Write& write);
  using Retire = std::function<Result<bool>(Connection&)>;
  [[nodiscard]] Result<bool> retire_edge(const CausalStore& store, int64_t edge_id,
                                         const Retire& retire);

 private:
  // Opens the connection on first use; false when the data changed behind the copies.
  [[nodiscard]] Result<bool> in_step();
  [[nodiscard]] Result<int64_t> data_version();
  [[nodiscard]] Status load_facts();
  [[nodiscard]] Status load_edges();
  // Runs `fn` on the cache's connection when the cache is in use, else on a pooled one; sets
  // `tracked` when the copies may be updated after it.
  template <class Fn>
  auto with_connection(const CausalStore& store, bool& tracked, Fn&& fn)
      -> decltype(fn(std::declval<Connection&>()));

  std::weak_ptr<ConnPool> pool_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;            // guarded by mu_
  int64_t version_ = 0;                         // guarded by mu_; data_version the copies match
  std::shared_ptr<const FactVectorSet> facts_;  // guarded by mu_; null when stale
  std::shared_ptr<const EdgeVectorSet> edges_;  // guarded by mu_; null when stale
};

}  // namespace tarnwick::store

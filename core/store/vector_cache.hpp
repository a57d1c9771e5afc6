// In-memory copies of the vectors of live facts and live causal edges, so that a semantic search
// does not read and decode every blob on each query. One cache per store (shared by its copies);
// safe from any thread. The cache reads through a connection of its own (its writes go through
// pooled ones). Triggers log the ids of facts, edges and vectors that any connection or process
// changes; when a commit elsewhere moves that connection's data_version, the next read re-reads
// only the logged rows and patches the copies in place. Without the log (a read-only file), or
// when the log was trimmed past the copies, the copies are loaded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  double tail2 = 0.0;  // squared norm of the elements from dim / 4 on
};

struct CachedFact {
  FactRow row;
  CachedVector vector;
};

// An edge's vector with what the edge searches filter and boost by. `joined` is false when a
// chunk row of the edge is missing (such an edge has no full row to return).
struct CachedEdge : CachedVector {
  CachedEdge(int64_t id_in, std::shared_ptr<const float> data_in, size_t dim_in)
      : CachedVector(id_in, std::move(data_in), dim_in) {}
  CachedEdge(int64_t id_in, std::vector<float> values_in)
      : CachedVector(id_in, std::move(values_in)) {}

  bool joined = false;
  // Whether its outcome counts as negative: its stored polarity, else the one its effect's
  // text implies (false when the effect's chunk is missing).
  bool negative = false;
  std::optional<std::string> task_tag;
  // The distinct entity terms of the cause and effect texts, sorted; empty when there are none.
  std::vector<std::string> terms;
};

// The bit an entity term sets in a term mask: two edges sharing no bit share no term.
uint64_t term_bit(std::string_view term);

// Part of a block's scan layout: up to kVectors of the vectors packed in it, in pack order,
// side by side in groups of eight (element k of the eight together, so that eight sums advance
// together in element order). Packs built after a change share the segments whose vectors did
// not move, so a write that appends to a block lays out one segment again, not the block.
struct PackSegment {
  static constexpr size_t kVectors = 64;
  size_t count = 0;
  std::vector<float> lanes;   // per group of eight vectors, dim × 8
  std::vector<double> roots;  // per vector, the root of its norm2
  // A coarse copy for bounding cosines: element k of a vector is near scale × code, within
  // `error`. Per group of eight vectors, per pair of elements (k, k + 1), each vector's two
  // codes side by side ((dim + 1) / 2 × 16 bytes; a missing last element has code 0).
  std::vector<int8_t> codes;
  std::vector<double> scales;        // per vector: largest magnitude / 127
  std::vector<double> errors;        // per vector: largest |element - scale × code|, rounded up
  std::vector<int32_t> code_sums;    // per vector: sum of |code|

  size_t bytes() const;
};

// What a scan reads of one block of a snapshot: the vectors of the block's most common length
// in segments (the others are read in place), and their sign bits. Built on the first scan
// that needs it.
struct VectorPack {
  size_t dim = 0;
  std::vector<const CachedVector*> vectors;  // every entry, in block order
  std::vector<uint32_t> packed;              // block positions of the vectors of length `dim`
  std::vector<uint32_t> others;              // block positions of the other vectors
  std::vector<std::shared_ptr<const PackSegment>> segments;  // packed vectors, kVectors each
  // Sign bits of the packed vectors (bit b of byte j set when element 8j + b is above zero),
  // per segment `sign_bytes` rows of kVectors bytes: row j holds byte j of each vector of the
  // segment side by side (zero past its count). One array, so a scan reads it in order.
  size_t sign_bytes = 0;
  std::vector<uint8_t> signs;
  // Per entry: edges record whether both chunk rows exist and an OR of their terms' bits;
  // other kinds are joined with no terms.
  std::vector<uint8_t> joined;
  std::vector<uint64_t> term_masks;

  const uint8_t* segment_signs(size_t s) const {
    return signs.data() + s * sign_bytes * PackSegment::kVectors;
  }
  size_t bytes() const;
};

// An immutable snapshot of entries ascending by id, held in blocks so that a change copies one
// block and the block list, not every entry.
template <class Entry>
class VectorSet {
 public:
  using Ptr = std::shared_ptr<const Entry>;
  using Block = std::vector<Ptr>;

  class const_iterator {
   public:
    using value_type = Ptr;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const std::vector<std::shared_ptr<const Block>>* blocks, size_t b, size_t i)
        : blocks_(blocks), b_(b), i_(i) {}
    const Ptr& operator*() const { return (*(*blocks_)[b_])[i_]; }
    const Ptr* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++i_ == (*blocks_)[b_]->size()) {
        ++b_;
        i_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return b_ == o.b_ && i_ == o.i_; }

   private:
    const std::vector<std::shared_ptr<const Block>>* blocks_ = nullptr;
    size_t b_ = 0;
    size_t i_ = 0;
  };

  VectorSet() = default;
  // A `scan_only` set lays out only what at_least reads; its score_all scores each vector
  // alone and its cosine_bounds gives none.
  explicit VectorSet(std::vector<Ptr> sorted, bool scan_only = false);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {&blocks_, 0, 0}; }
  const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }
  const Ptr& operator[](size_t i) const;

  // Whether an entry has this id.
  bool contains(int64_t id) const;
  // A snapshot with the changes applied: (id, entry) inserts or replaces, (id, null) removes.
  // `changes` must be ascending by id with each id once.
  std::shared_ptr<const VectorSet> with(const std::vector<std::pair<int64_t, Ptr>>& changes) const;

  // Cosine of `query` with every entry, in order, exactly as score_vectors gives it.
  std::vector<double> score_all(std::span<const float> query) const;
  // Bounds lo[i] <= score_all(query)[i] <= hi[i] for every entry, from the coarse copies (a
  // quarter of the bytes a full scan reads). False, with nothing filled, when a cosine may be
  // NaN (the query or a vector holds NaN or infinity) or the query is too long to bound.
  bool cosine_bounds(std::span<const float> query, std::span<double> lo,
                     std::span<double> hi) const;
  // score_all(query)[position], computed alone.
  double cosine_at(size_t position, std::span<const float> query) const;
  // The positions of the entries whose cosine with `query` is at least `threshold` (> 0), in
  // order, with that cosine exactly as score_vectors gives it. Sign bits rule most vectors
  // out without reading them: where the signs differ a product adds nothing positive.
  std::vector<std::pair<size_t, double>> at_least(std::span<const float> query,
                                                  double threshold) const;
  // Calls fn(position of the block's first entry, block, pack) for every block in order.
  template <class Fn>
  void for_each_pack(Fn&& fn) const {
    size_t first = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      fn(first, *blocks_[b], pack(b));
      first += blocks_[b]->size();
    }
  }
  const VectorPack& pack(size_t block) const;
  // The block's layout when it is built already, else null (never builds it).
  const VectorPack* built_pack(size_t block) const;

 private:
  struct LazyPack {
    std::once_flag once;
    std::unique_ptr<const VectorPack> pack;
    std::atomic<bool> ready{false};
    // Until built: the built pack of the block this one was copied from, and that block (it
    // keeps the entries the base points at alive, so a shared entry is recognised by address).
    std::mutex mu;  // guards base and base_block
    std::shared_ptr<LazyPack> base;
    std::shared_ptr<const Block> base_block;
  };

  // Calls fn(block index, position of its first entry, pack) for every block; with `spread`,
  // over a few threads when the set is large (fn must then be safe to run at once for
  // different blocks).
  template <class Fn>
  void scan_blocks(bool spread, const Fn& fn) const;

  std::vector<std::shared_ptr<const Block>> blocks_;  // none empty
  std::vector<std::shared_ptr<LazyPack>> packs_;      // one per block, shared while it is
  std::vector<size_t> firsts_;                        // position of each block's first entry
  size_t size_ = 0;
  bool scan_only_ = false;
};

using FactVectorSet = VectorSet<CachedFact>;
using EdgeVectorSet = VectorSet<CachedEdge>;

// A chunk's vector. Chunk vectors change rarely (a backfill), so their snapshot is one list
// ascending by chunk id, copied whole on a change.
struct CachedChunk {
  std::string id;
  CachedVector vector;
};
using ChunkVectorSet = std::vector<std::shared_ptr<const CachedChunk>>;

// Cosine of `query` with every vector, exactly as cosine_similarity computes it; the vectors
// are visited several at a time so that their independent sums overlap.
void score_vectors(std::span<const float> query, std::span<const CachedVector* const> vectors,
                   std::span<double> scores);

// The vectors whose cosine with `query` is at least `threshold` (> 0), with that cosine exactly
// as score_vectors gives it, in the order given. Most vectors are ruled out after a quarter of
// their elements: the rest can add at most the product of the two tails' norms.
std::vector<std::pair<size_t, double>> vectors_at_least(
    std::span<const float> query, std::span<const CachedVector* const> vectors, double threshold);

// The widest instructions a threshold scan's sign filter may use: by default the widest the
// processor has. Tests narrow it to reach each of the filter's forms.
enum class ScanWidth { kPlain, kAvx2 };
void limit_scan_width(ScanWidth widest);

class VectorCache {
 public:
  // The cache of the store's pool, created on first use.
  static std::shared_ptr<VectorCache> of(const CausalStore& store);

  explicit VectorCache(std::weak_ptr<ConnPool> pool) : pool_(std::move(pool)) {}

  // Live facts that have a well-formed vector, loading them when stale.
  [[nodiscard]] Result<std::shared_ptr<const FactVectorSet>> live_facts();
  // Live causal edges that have a well-formed vector, loading them when stale.
  [[nodiscard]] Result<std::shared_ptr<const EdgeVectorSet>> live_edges();
  // Those of live_edges() whose outcome counts as negative, in a set laid out for at_least
  // only (what a contradiction may retire).
  [[nodiscard]] Result<std::shared_ptr<const EdgeVectorSet>> live_negative_edges();
  // Chunks that have a well-formed vector, loading them when stale.
  [[nodiscard]] Result<std::shared_ptr<const ChunkVectorSet>> chunks();

  // Run one write on a pooled connection, then bring the copies in step with it. The cache's
  // own connection only reads: a commit through it would make the pooled connections, which
  // the caller's other writes use, drop their page caches and memory maps. `write` must touch
  // only what its name says.
  using Write = std::function<Status(Connection&)>;
  [[nodiscard]] Status write_fact_vector(const CausalStore& store, int64_t fact_id,
                                         std::span<const float> vector, const Write& write);
  [[nodiscard]] Status write_edge_vector(const CausalStore& store, int64_t edge_id,
                                         std::span<const float> vector, const Write& write);
  using Retire = std::function<Result<bool>(Connection&)>;
  [[nodiscard]] Result<bool> retire_edge(const CausalStore& store, int64_t edge_id,
                                         const Retire& retire);

 private:
  // Opens the connection on first use and brings the copies up to date from the change log;
  // false when they were dropped and must be loaded.
  [[nodiscard]] Result<bool> in_step();
  // Applies the logged changes past the copies' cursors; false when they cannot be followed.
  [[nodiscard]] Result<bool> catch_up();
  [[nodiscard]] Result<int64_t> log_head(Connection& conn);
  void drop_copies();
  void drop_edges();
  // Applies `changes` (as VectorSet::with takes them) to the edge copies and the negative ones.
  void change_edges(const std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>>& changes);
  [[nodiscard]] Result<int64_t> data_version();
  [[nodiscard]] Status load_facts();
  [[nodiscard]] Status load_edges();
  [[nodiscard]] Status load_chunks();
  // Runs `fn` on `conn`, a pooled connection; when the copies are in use and in step with the
  // log, through own_write, and then sets `tracked`: the copies may be updated after it.
  template <class Fn>
  auto with_connection(Connection& conn, bool& tracked, Fn&& fn)
      -> decltype(fn(std::declval<Connection&>()));
  // Runs `fn` in a transaction of `conn` and moves past its own log entries the cursors of the
  // copies that had seen every earlier one; the caller then patches those copies as the
  // entries would have.
  template <class Fn>
  auto own_write(Connection& conn, Fn&& fn) -> decltype(fn(std::declval<Connection&>()));

  std::weak_ptr<ConnPool> pool_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;            // guarded by mu_
  int64_t version_ = 0;                         // guarded by mu_; data_version the copies match
  std::shared_ptr<const FactVectorSet> facts_;  // guarded by mu_; null when stale
  std::shared_ptr<const EdgeVectorSet> edges_;  // guarded by mu_; null when stale
  // guarded by mu_; the negative ones of edges_, null until asked for or when edges_ is
  std::shared_ptr<const EdgeVectorSet> negative_edges_;
  bool logged_ = false;                         // guarded by mu_; the change log exists
  int64_t schema_ = -1;                         // guarded by mu_; schema_version seen last
  int64_t fact_cursor_ = 0;                     // guarded by mu_; last log entry in facts_
  int64_t edge_cursor_ = 0;                     // guarded by mu_; last log entry in edges_
  std::shared_ptr<const ChunkVectorSet> chunks_;  // guarded by mu_; null when stale
  int64_t chunk_cursor_ = 0;                      // guarded by mu_; last log entry in chunks_
};

}  // namespace tarnwick::store

// Spreading activation over a graph. The caller holds the graph exclusively for the call: it
// writes activation times, its working arrays and, when learning, co-occurrence weights.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

enum class Direction : uint8_t { kForward = 0, kReverse = 1 };

struct ActivatedNode {
  std::string text;
  std::optional<std::string> tag;
  uint32_t source = 0;        // meaningful only when kind is set
  float contribution = 0.0f;  // the strongest contribution of the round that set activation
  std::optional<EdgeKind> kind;
  uint32_t node = 0;
  float activation = 0.0f;  // in [-1, 1]
  uint8_t hop = 0;
};

// One activated node without its text: what a spread knows of it.
struct SpreadHit {
  uint32_t node = 0;
  float activation = 0.0f;
  uint32_t source = 0;        // meaningful only when kind is set
  float contribution = 0.0f;
  uint8_t kind = kNoKind;     // an EdgeKind, or kNoKind
  uint8_t hop = 0;

  static constexpr uint8_t kNoKind = 0xFF;
  std::optional<EdgeKind> edge_kind() const {
    if (kind == kNoKind) return std::nullopt;
    return static_cast<EdgeKind>(kind);
  }
};

// Every node a spread activated, ordered only as far as a caller reads: the order is
// spread_activation's (largest |activation| first, node order among equals), and asking for the
// strongest k sorts just those k, so a caller that reads the head of a large result does not pay
// for sorting the whole of it. A result's buffers go back to a process-wide pool when it dies, so
// the next large result reuses them instead of faulting in fresh pages.
// The pool keeps at most this many buffers of each kind (the largest): as many results as this
// are made at once without fresh pages, however many threads a server runs them on.
inline constexpr size_t kKeptResultBuffers = 4;
// The hit buffers the pool keeps now.
size_t kept_result_buffers();

class SpreadResult {
 public:
  SpreadResult() = default;
  SpreadResult(SpreadResult&& other) noexcept = default;
  SpreadResult& operator=(SpreadResult&& other) noexcept;
  SpreadResult(const SpreadResult&) = delete;
  SpreadResult& operator=(const SpreadResult&) = delete;
  ~SpreadResult();

  size_t size() const { return hits_.size(); }
  bool empty() const { return hits_.empty(); }
  // Every hit, in node order.
  const std::vector<SpreadHit>& hits() const { return hits_; }
  // The hits whose magnitude is not below `threshold()` (NaN counts), and their largest hop.
  size_t reached() const { return reached_; }
  uint8_t max_hop() const { return max_hop_; }
  // The threshold of the spread that made the result.
  float threshold() const { return threshold_; }
  // The k-th strongest hit (k < size()).
  const SpreadHit& at(size_t k) {
    if (k >= ordered_) order_more(k + 1);
    return hits_[static_cast<uint32_t>(rank_[k])];
  }
  // Orders the strongest min(k, size()) hits.
  void order_first(size_t k);
  // The hit at rank k, for any k < size(); ranks past those ordered so far hold the rest in no
  // particular order.
  const SpreadHit& ranked(size_t k) const { return hits_[static_cast<uint32_t>(rank_[k])]; }
  // Calls f(hit) for every hit ranked k or later: in node order, or in rank order when the
  // activations hold a NaN.
  template <typename F>
  void for_each_from(size_t k, F&& f) {
    if (k >= hits_.size()) return;
    if (k == 0 || nan_) {
      order_first(k);
      for (size_t j = k; j < rank_.size(); ++j) f(ranked(j));
      return;
    }
    order_first(k);
    // Keys order as the list: a hit is ranked k or later when its key is past the (k-1)th.
    const uint64_t last = rank_[k - 1];
    for (size_t i = 0; i < hits_.size(); ++i) {
      if (key_of(i) > last) f(hits_[i]);
    }
  }
  // The same for the hits on fact nodes only, in the same order.
  template <typename F>
  void for_each_fact_from(size_t k, F&& f) {
    if (k >= hits_.size()) return;
    if (k == 0 || nan_) {
      order_first(k);
      for (size_t j = k; j < rank_.size(); ++j) {
        const auto i = static_cast<uint32_t>(rank_[j]);
        if (std::binary_search(facts_.begin(), facts_.end(), i)) f(hits_[i]);
      }
      return;
    }
    order_first(k);
    const uint64_t last = rank_[k - 1];
    for (uint32_t i : facts_) {
      if (key_of(i) > last) f(hits_[i]);
    }
  }
  // Whether hit a comes before hit b in the ordered list. Valid only without NaN activations
  // (see has_nan).
  static bool before(const SpreadHit& a, const SpreadHit& b);
  // With a NaN activation the order is that of a stable sort on magnitude alone, which is not a
  // strict order; the whole list is then ordered at the first read.
  bool has_nan() const { return nan_; }

 private:
  friend SpreadResult spread(Graph& graph, const std::vector<uint32_t>& seeds,
                             Direction direction, bool learn);

  // The key of a magnitude's bits and a hit index: ascending keys are the list's order.
  static uint64_t key(uint32_t magnitude_bits, size_t i) {
    return ((UINT64_C(0xFFFFFFFF) - magnitude_bits) << 32) | i;
  }
  void order_more(size_t k);
  uint64_t key_of(size_t i) const;
  // Hands the buffers to the thread's pool.
  void release();
  // Groups rank_ by the top 16 bits of the keys (index order inside a group) and notes where
  // each group ends, so ordering a head sorts only the groups it reaches.
  void group();

  std::vector<SpreadHit> hits_;
  // By rank: the magnitude's bits inverted above the hit's index, so ascending keys are the
  // list's order (larger magnitude first, then node order, as hits_ ascends by node).
  std::vector<uint64_t> rank_;
  std::vector<uint32_t> facts_;      // indices into hits_ of the fact nodes, ascending
  std::vector<uint32_t> group_end_;  // after group(): where each group of rank_ ends, ascending
  // Keys per group, counted as the result is made when it is large; empty once grouped.
  std::vector<uint32_t> group_count_;
  size_t ordered_ = 0;  // rank_[0, ordered_) are final; every later one comes after them
  size_t group_ = 0;    // the first group that ends past ordered_
  bool grouped_ = false;
  bool nan_ = false;
  size_t reached_ = 0;
  uint8_t max_hop_ = 0;
  float threshold_ = 0.0f;
};

// Spreads from the seeds (node indices) for up to max_rounds rounds and returns every node at
// or above the threshold that is not retired, largest |activation| first (ties in node order).
// With `learn`, every active co-occurrence edge of the rows decays by 0.5 % and gains 0.02 when
// both its ends are in the result (capped at 2.0), in both directions. Without `with_texts`
// the results leave text and tag empty, for callers that read only the nodes they show.
std::vector<ActivatedNode> spread_activation(Graph& graph, const std::vector<uint32_t>& seeds,
                                             Direction direction, bool learn,
                                             bool with_texts = true);

// The same spread, with its result ordered on demand.
SpreadResult spread(Graph& graph, const std::vector<uint32_t>& seeds, Direction direction,
                    bool learn);

// The hit as spread_activation lists it, with the node's text and tag when `with_texts`.
ActivatedNode activated_node(const Graph& graph, const SpreadHit& hit, bool with_texts);

}  // namespace tarnwick::hippocampus

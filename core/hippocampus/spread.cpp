#include "core/hippocampus/spread.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <array>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/util/clock.hpp"

namespace tarnwick::hippocampus {
namespace {

constexpr float kLearnKeep = 0.995f;
constexpr float kLearnGain = 0.02f;
constexpr float kLearnCap = 2.0f;
constexpr uint8_t kNoHop = 0xFF;
constexpr uint8_t kNoKind = SpreadHit::kNoKind;

using Incoming = SpreadScratch::Incoming;

// Brings the working arrays to `n` entries at rest; after a call that did not finish, every
// entry is put back at rest first.
void prepare(SpreadScratch& s, size_t n) {
  if (s.in_use) {
    s = SpreadScratch{};
  }
  if (s.activation.size() < n) {
    s.activation.resize(n, 0.0f);
    s.hop.resize(n, kNoHop);
    s.best.resize(n);
    s.pending.resize(n);
    s.touched.resize((n + 63) / 64, 0);
    s.mark.resize(n, 0);
  }
}

// Per-round state, indexed by node: the nodes offered to, each with its sum and strongest
// contribution. Entries go back to rest as the round's update reads them.
struct Round {
  std::vector<SpreadScratch::Pending>& pending;
  std::vector<uint64_t>& bits;
  std::vector<uint32_t>& touched;

  void offer(uint32_t v, uint32_t u, float c, EdgeKind kind) {
    SpreadScratch::Pending& p = pending[v];
    Incoming& in = p.strongest;
    if (in.kind == kNoKind) {
      touched.push_back(v);
      bits[v >> 6] |= uint64_t{1} << (v & 63);
    }
    p.next += c;
    if (in.kind == kNoKind || std::fabs(in.contribution) < std::fabs(c)) {
      in = {u, c, static_cast<uint8_t>(kind)};
    }
  }

  // Calls f(v, pending) for every node offered to, in any order, leaving it at rest. Many nodes
  // are taken in node order (front to back through the per-node arrays), a few as they came.
  template <typename F>
  void drain(F&& f) {
    const auto take = [&](uint32_t v) {
      const SpreadScratch::Pending p = pending[v];
      pending[v] = SpreadScratch::Pending{};
      f(v, p);
    };
    if (touched.size() > bits.size()) {
      for (size_t w = 0; w < bits.size(); ++w) {
        uint64_t word = bits[w];
        if (word == 0) continue;
        bits[w] = 0;
        while (word != 0) {
          take(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
          word &= word - 1;
        }
      }
    } else {
      for (uint32_t v : touched) {
        bits[v >> 6] = 0;
        take(v);
      }
    }
    touched.clear();
  }
};

void learn_cooccurrence(Graph& g, const std::vector<uint8_t>& returned, bool any_returned) {
  for (const auto& co : g.cooccurrence_positions) {
    if (!g.edge_active[co.pos]) continue;
    const uint32_t t = g.col_idx[co.pos];
    const float inc = any_returned && returned[co.source] && returned[t] ? kLearnGain : 0.0f;
    const float w = std::min(g.edge_weight[co.pos] * kLearnKeep + inc, kLearnCap);
    g.edge_weight[co.pos] = w;
    g.edge_signed[co.pos] = w;
    g.edge_signed_rev[co.rev_pos] = w;
  }
}

}  // namespace

namespace {

// Buffers of dead results of one kind, reused by the next results of the process: the
// kKeptResultBuffers largest, whichever threads made and make them. A set per thread would hold
// each pool thread's largest buffers for good, so a server's memory would grow with its threads.
template <typename T>
class Kept {
 public:
  // The largest kept buffer, emptied (its slot left empty); an empty one when none is kept.
  std::vector<T> take() {
    std::vector<T> out;
    {
      std::lock_guard lock(mu_);
      std::vector<T>* best = &slots_[0];
      for (auto& slot : slots_) {
        if (slot.capacity() > best->capacity()) best = &slot;
      }
      out = std::exchange(*best, std::vector<T>());
    }
    out.clear();
    return out;
  }
  // Keeps `buffer` in place of the smallest kept one when it is larger; `buffer` is left empty
  // either way, and whatever is not kept is freed outside the lock.
  void give(std::vector<T>& buffer) {
    std::vector<T> dropped = std::exchange(buffer, std::vector<T>());
    if (dropped.capacity() == 0) return;
    dropped.clear();
    std::lock_guard lock(mu_);
    std::vector<T>* smallest = &slots_[0];
    for (auto& slot : slots_) {
      if (slot.capacity() < smallest->capacity()) smallest = &slot;
    }
    if (dropped.capacity() > smallest->capacity()) std::swap(*smallest, dropped);
  }
  size_t kept() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(),
                                             [](const auto& v) { return v.capacity() > 0; }));
  }

 private:
  std::mutex mu_;
  std::array<std::vector<T>, kKeptResultBuffers> slots_;  // guarded by mu_
};

struct ResultPool {
  Kept<SpreadHit> hits;
  Kept<uint64_t> rank;
  Kept<uint64_t> spare;
  Kept<uint32_t> facts;
  Kept<uint32_t> count;
};

// Never destroyed, so a result released by a thread still running at exit finds it intact.
ResultPool& result_pool() {
  static ResultPool* pool = new ResultPool;
  return *pool;
}

// Results from this size on are grouped by the top 16 bits of their keys before ordering.
constexpr size_t kGroupFrom = 2048;
constexpr size_t kGroups = size_t{1} << 16;

}  // namespace

SpreadResult& SpreadResult::operator=(SpreadResult&& other) noexcept {
  if (this == &other) return *this;
  release();
  hits_ = std::move(other.hits_);
  rank_ = std::move(other.rank_);
  facts_ = std::move(other.facts_);
  group_end_ = std::move(other.group_end_);
  group_count_ = std::move(other.group_count_);
  ordered_ = std::exchange(other.ordered_, 0);
  group_ = std::exchange(other.group_, 0);
  grouped_ = std::exchange(other.grouped_, false);
  nan_ = std::exchange(other.nan_, false);
  reached_ = std::exchange(other.reached_, 0);
  max_hop_ = std::exchange(other.max_hop_, 0);
  threshold_ = other.threshold_;
  return *this;
}

SpreadResult::~SpreadResult() { release(); }

size_t kept_result_buffers() { return result_pool().hits.kept(); }

void SpreadResult::release() {
  ResultPool& pool = result_pool();
  pool.hits.give(hits_);
  pool.rank.give(rank_);
  pool.facts.give(facts_);
  pool.count.give(group_count_);
}

uint64_t SpreadResult::key_of(size_t i) const {
  // Non-negative floats order as their bits do.
  return key(std::bit_cast<uint32_t>(std::fabs(hits_[i].activation)), i);
}

bool SpreadResult::before(const SpreadHit& a, const SpreadHit& b) {
  const float ma = std::fabs(a.activation);
  const float mb = std::fabs(b.activation);
  if (ma != mb) return ma > mb;
  return a.node < b.node;
}

void SpreadResult::group() {
  grouped_ = true;
  ResultPool& pool = result_pool();
  std::vector<uint32_t>& count = group_count_;
  if (count.empty()) {
    count = pool.count.take();
    count.resize(kGroups, 0);
    for (const uint64_t k : rank_) ++count[k >> 48];
  }
  group_end_.clear();
  uint32_t at = 0;
  for (size_t d = 0; d < kGroups; ++d) {
    if (count[d] == 0) continue;
    const uint32_t c = count[d];
    count[d] = at;
    at += c;
    group_end_.push_back(at);
  }
  // A stable scatter: keys still ascend by index inside a group.
  std::vector<uint64_t> out = pool.spare.take();
  out.resize(rank_.size());
  for (const uint64_t k : rank_) out[count[k >> 48]++] = k;
  pool.count.give(count);
  std::swap(rank_, out);
  pool.spare.give(out);
}

void SpreadResult::order_first(size_t k) {
  k = std::min(k, rank_.size());
  if (k <= ordered_) return;
  if (nan_) {
    // NaN compares equal to everything: exactly what a stable sort on magnitude does with it,
    // from node order, over the whole list.
    for (size_t i = 0; i < rank_.size(); ++i) rank_[i] = i;
    std::stable_sort(rank_.begin(), rank_.end(), [this](uint64_t a, uint64_t b) {
      return std::fabs(hits_[a].activation) > std::fabs(hits_[b].activation);
    });
    ordered_ = rank_.size();
    return;
  }
  // Keys are distinct and ordered as the list: selecting the first k and sorting them gives
  // exactly the head of the fully sorted list.
  if (rank_.size() < kGroupFrom) {
    const auto begin = rank_.begin() + static_cast<std::ptrdiff_t>(ordered_);
    const auto cut = rank_.begin() + static_cast<std::ptrdiff_t>(k);
    if (cut != rank_.end()) std::nth_element(begin, cut, rank_.end());
    std::sort(begin, cut);
    ordered_ = k;
    return;
  }
  // Groups come in key order, so the head needs only the groups it reaches in order. A group
  // of equal magnitudes is already in order; a group cut by k is selected as above.
  if (!grouped_) group();
  while (ordered_ < k) {
    while (group_end_[group_] <= ordered_) ++group_;
    const size_t end = group_end_[group_];
    const auto begin = rank_.begin() + static_cast<std::ptrdiff_t>(ordered_);
    const auto stop = rank_.begin() + static_cast<std::ptrdiff_t>(end);
    if (!std::is_sorted(begin, stop)) {
      if (k < end) {
        const auto cut = rank_.begin() + static_cast<std::ptrdiff_t>(k);
        std::nth_element(begin, cut, stop);
        std::sort(begin, cut);
        ordered_ = k;
        return;
      }
      std::sort(begin, stop);
    }
    ordered_ = end;
  }
}

void SpreadResult::order_more(size_t k) {
  // Reading on from the ordered head orders four times as much again, at least 4,096.
  order_first(std::max({k, 4 * ordered_, size_t{4096}}));
}

SpreadResult spread(Graph& g, const std::vector<uint32_t>& seeds, Direction direction,
                    bool learn) {
  const size_t n = g.node_count;
  const int64_t now = clock::now_unix();
  const float threshold = g.threshold;
  const float decay = g.decay;

  SpreadScratch& scratch = g.spread_scratch;
  prepare(scratch, n);
  scratch.in_use = true;
  std::vector<float>& activation = scratch.activation;
  std::vector<uint8_t>& hop = scratch.hop;
  std::vector<Incoming>& best = scratch.best;
  // Ascending indices with |activation| >= threshold.
  std::vector<uint32_t>& active = scratch.active;
  std::vector<uint32_t>& merged = scratch.merged;
  // Sorts the nodes from `sorted_end` on and merges them with the ascending ones before it.
  const auto merge_into_active = [&](std::vector<uint32_t>::iterator sorted_end) {
    std::sort(sorted_end, active.end());
    merged.resize(active.size());
    std::merge(active.begin(), sorted_end, sorted_end, active.end(), merged.begin());
    std::swap(active, merged);
    merged.clear();
  };
  active.reserve(seeds.size());

  // A repeated seed gets the same values again.
  bool every_seed_active = true;
  for (uint32_t s : seeds) {
    if (s >= n) continue;
    const float a = 0.5f + 0.5f * g.q_values[s];
    activation[s] = a;
    g.last_activated[s] = now;
    hop[s] = 0;
    best[s] = Incoming{};
    if (std::fabs(a) >= threshold) {
      active.push_back(s);
    } else {
      every_seed_active = false;
    }
  }
  // Seeds mostly come ascending (a substring search's), with a few others after them.
  if (const auto sorted_end = std::is_sorted_until(active.begin(), active.end());
      sorted_end != active.end()) {
    merge_into_active(sorted_end);
  }
  active.erase(std::unique(active.begin(), active.end()), active.end());

  if (g.max_rounds > 0 && g.spreading_enabled && n > 0) {
    Round round{scratch.pending, scratch.touched, scratch.offered};
    const bool forward = direction == Direction::kForward;
    const auto& added = forward ? g.added_out : g.added_in;
    // The nodes that hold edges added since the build, so the walk looks up only those: a
    // patched graph costs about what a rebuilt one does however many seeds are active or
    // edges were added.
    const std::vector<uint8_t>& has_added = forward ? g.added_out_mark : g.added_in_mark;
    // The same added edges from their other end: who offers to a node.
    const auto& added_back = forward ? g.added_in : g.added_out;
    const std::vector<uint8_t>& has_added_back = forward ? g.added_in_mark : g.added_out_mark;
    std::vector<uint8_t>& mark = scratch.mark;
    constexpr uint8_t kTarget = 2;
    constexpr uint8_t kSource = 4;

    // Offers u's activation along its active edges (to marked targets only, with
    // `marked_only`), in row order, then its added edges in list order.
    const auto push = [&](uint32_t u, bool marked_only) {
      const uint32_t begin = forward ? g.row_ptr[u] : g.row_ptr_rev[u];
      const uint32_t end = forward ? g.row_ptr[u + 1] : g.row_ptr_rev[u + 1];
      const bool has_added_edges = u < has_added.size() && has_added[u];
      if (begin == end && !has_added_edges) return;  // nothing to offer along
      const float a = activation[u];
      const uint32_t shared = begin == end ? 0 : forward ? g.shared_out[u] : g.shared_in[u];
      const float share = shared > 0 ? a / static_cast<float>(shared) : a;
      for (uint32_t i = begin; i < end; ++i) {
        const uint32_t p = forward ? i : g.edge_index_rev[i];
        if (!g.edge_active[p]) continue;
        const uint32_t v = forward ? g.col_idx[p] : g.col_idx_rev[i];
        if (marked_only && !(mark[v] & kTarget)) continue;
        const EdgeKind kind = g.edge_kind[p];
        const float base = is_shared_kind(kind) ? share : a;
        const float w = forward ? g.edge_signed[p] : g.edge_signed_rev[i];
        round.offer(v, u, base * w * decay, kind);
      }
      if (!has_added_edges) return;
      if (auto it = added.find(u); it != added.end()) {
        for (const AddedEdge& e : it->second) {
          if (!e.active || (marked_only && !(mark[e.other] & kTarget))) continue;
          round.offer(e.other, u, a * e.signed_weight * decay, e.kind);
        }
      }
    };

    std::vector<uint32_t>& changed = scratch.changed;  // whose activation the last round changed
    std::vector<uint32_t>& targets = scratch.targets;
    std::vector<uint32_t>& sources = scratch.sources;
    std::vector<uint32_t>& joined = scratch.joined;
    for (uint64_t r = 1;; ++r) {
      bool narrowed = false;
      if (r > 1 && changed.size() < active.size()) {
        // A node none of whose sources changed would sum the very same terms in the very same
        // order as last round, and last round's update already holds that sum: it changes
        // nothing. So only the targets of changed nodes are summed again, in full and in the
        // same order, from every active node that offers to them.
        const auto add_target = [&](uint32_t v) {
          if (mark[v] & kTarget) return;
          mark[v] |= kTarget;
          targets.push_back(v);
        };
        for (uint32_t c : changed) {
          const uint32_t begin = forward ? g.row_ptr[c] : g.row_ptr_rev[c];
          const uint32_t end = forward ? g.row_ptr[c + 1] : g.row_ptr_rev[c + 1];
          for (uint32_t i = begin; i < end; ++i) add_target(forward ? g.col_idx[i] : g.col_idx_rev[i]);
          if (c < has_added.size() && has_added[c]) {
            if (auto it = added.find(c); it != added.end()) {
              for (const AddedEdge& e : it->second) add_target(e.other);
            }
          }
        }
        const auto add_source = [&](uint32_t u) {
          if ((mark[u] & kSource) || !(std::fabs(activation[u]) >= threshold)) return;
          mark[u] |= kSource;
          sources.push_back(u);
        };
        for (uint32_t v : targets) {
          // Who offers to v: the other direction's row, and added edges from their other end.
          const uint32_t begin = forward ? g.row_ptr_rev[v] : g.row_ptr[v];
          const uint32_t end = forward ? g.row_ptr_rev[v + 1] : g.row_ptr[v + 1];
          for (uint32_t i = begin; i < end; ++i) add_source(forward ? g.col_idx_rev[i] : g.col_idx[i]);
          if (v < has_added_back.size() && has_added_back[v]) {
            if (auto it = added_back.find(v); it != added_back.end()) {
              for (const AddedEdge& e : it->second) add_source(e.other);
            }
          }
        }
        // Worth it only while far fewer nodes offer than are active.
        narrowed = sources.size() <= active.size() / 2;
        if (narrowed) {
          std::sort(sources.begin(), sources.end());
          for (uint32_t u : sources) push(u, true);
        }
        for (uint32_t v : targets) mark[v] = static_cast<uint8_t>(mark[v] & ~kTarget);
        for (uint32_t u : sources) mark[u] = static_cast<uint8_t>(mark[u] & ~kSource);
        targets.clear();
        sources.clear();
      }
      if (!narrowed) {
        for (uint32_t u : active) push(u, false);
      }

      bool newly_reached = false;
      changed.clear();
      round.drain([&](uint32_t v, const SpreadScratch::Pending& pending) {
        const float next = std::clamp(pending.next, -1.0f, 1.0f);
        if (std::fabs(next) < threshold) return;
        if (std::fabs(activation[v]) < threshold) {
          newly_reached = true;
          joined.push_back(v);
        }
        if (std::fabs(next) > std::fabs(activation[v])) {
          activation[v] = next;
          g.last_activated[v] = now;
          hop[v] = static_cast<uint8_t>(std::min<uint64_t>(r, 0xFE));
          best[v] = pending.strongest;
          changed.push_back(v);
        }
      });
      if (!joined.empty()) {
        const auto middle = static_cast<std::ptrdiff_t>(active.size());
        active.insert(active.end(), joined.begin(), joined.end());
        joined.clear();
        merge_into_active(active.begin() + middle);
      }
      if (!newly_reached || r >= g.max_rounds) break;
    }
    changed.clear();
  }

  // One pass over the active nodes makes the result: hits in node order, their keys, the fact
  // hits, what read_spread counts, and the returned marks learning reads.
  SpreadResult result;
  ResultPool& pool = result_pool();
  std::vector<SpreadHit>& hits = result.hits_ = pool.hits.take();
  std::vector<uint64_t>& rank = result.rank_ = pool.rank.take();
  std::vector<uint32_t>& facts = result.facts_ = pool.facts.take();
  hits.reserve(active.size());
  rank.reserve(active.size());
  // A result that will be grouped has its group sizes counted here, in the same pass.
  std::vector<uint32_t>& group_count = result.group_count_;
  if (active.size() >= kGroupFrom) {
    group_count = pool.count.take();
    group_count.resize(kGroups, 0);
  }
  const bool counting = !group_count.empty();
  const bool learning = learn && !g.cooccurrence_positions.empty();
  std::vector<uint8_t>& returned = scratch.mark;
  bool nan = false;
  size_t reached = 0;
  uint8_t max_hop = 0;
  for (uint32_t i : active) {
    if (!g.retired.empty() && g.retired.count(i)) continue;
    const auto at = static_cast<uint32_t>(hits.size());
    SpreadHit& h = hits.emplace_back();
    h.node = i;
    h.activation = activation[i];
    h.hop = hop[i];
    if (best[i].kind != kNoKind) {
      h.source = best[i].source;
      h.contribution = best[i].contribution;
      h.kind = best[i].kind;
    }
    const float magnitude = std::fabs(h.activation);
    nan = nan || std::isnan(magnitude);
    const uint64_t key = SpreadResult::key(std::bit_cast<uint32_t>(magnitude), at);
    rank.push_back(key);
    if (counting) ++group_count[key >> 48];
    if (!(magnitude < threshold)) {
      ++reached;
      max_hop = std::max(max_hop, h.hop);
    }
    if (g.is_fact_node(i)) facts.push_back(at);
    if (learning) returned[i] = 1;
  }
  result.nan_ = nan;
  result.reached_ = reached;
  result.max_hop_ = max_hop;
  result.threshold_ = threshold;

  if (learning) learn_cooccurrence(g, returned, !hits.empty());

  // Back at rest: only seeds and active nodes hold an activation.
  if (!every_seed_active) {
    for (uint32_t s : seeds) {
      if (s < n) activation[s] = 0.0f;
    }
  }
  for (uint32_t i : active) {
    activation[i] = 0.0f;
    if (learning) returned[i] = 0;
  }
  active.clear();
  scratch.in_use = false;
  return result;
}

ActivatedNode activated_node(const Graph& g, const SpreadHit& hit, bool with_texts) {
  ActivatedNode node;
  if (with_texts) {
    node.text = g.node_texts[hit.node];
    if (const std::string* tag = g.node_tag(hit.node)) node.tag = *tag;
  }
  node.node = hit.node;
  node.activation = hit.activation;
  node.hop = hit.hop;
  if (hit.kind != kNoKind) {
    node.source = hit.source;
    node.contribution = hit.contribution;
    node.kind = static_cast<EdgeKind>(hit.kind);
  }
  return node;
}

std::vector<ActivatedNode> spread_activation(Graph& g, const std::vector<uint32_t>& seeds,
                                             Direction direction, bool learn, bool with_texts) {
  SpreadResult result = spread(g, seeds, direction, learn);
  result.order_first(result.size());
  std::vector<ActivatedNode> nodes;
  nodes.reserve(result.size());
  for (size_t k = 0; k < result.size(); ++k) {
    nodes.push_back(activated_node(g, result.ranked(k), with_texts));
  }
  return nodes;
}

}  // namespace tarnwick::hippocampus

#include "core/hippocampus/spread.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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
  std::vector<uint32_t> touched;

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

SpreadResult::SpreadResult(std::vector<SpreadHit> hits) : hits_(std::move(hits)) {
  rank_.reserve(hits_.size());
  for (size_t i = 0; i < hits_.size(); ++i) {
    nan_ = nan_ || std::isnan(hits_[i].activation);
    rank_.push_back(key_of(i));
  }
}

uint64_t SpreadResult::key_of(size_t i) const {
  // Non-negative floats order as their bits do.
  const uint64_t bits = std::bit_cast<uint32_t>(std::fabs(hits_[i].activation));
  return ((UINT64_C(0xFFFFFFFF) - bits) << 32) | i;
}

bool SpreadResult::before(const SpreadHit& a, const SpreadHit& b) {
  const float ma = std::fabs(a.activation);
  const float mb = std::fabs(b.activation);
  if (ma != mb) return ma > mb;
  return a.node < b.node;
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
  const auto begin = rank_.begin() + static_cast<std::ptrdiff_t>(ordered_);
  const auto cut = rank_.begin() + static_cast<std::ptrdiff_t>(k);
  if (cut != rank_.end()) std::nth_element(begin, cut, rank_.end());
  std::sort(begin, cut);
  ordered_ = k;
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
  std::vector<uint32_t> active;  // ascending indices with |activation| >= threshold
  active.reserve(seeds.size());

  for (uint32_t s : seeds) {
    if (s >= n) continue;
    activation[s] = 0.5f + 0.5f * g.q_values[s];
    g.last_activated[s] = now;
    hop[s] = 0;
    best[s] = Incoming{};
  }
  for (uint32_t s : seeds) {
    if (s < n && std::fabs(activation[s]) >= threshold) active.push_back(s);
  }
  // Seeds mostly come ascending (a substring search's), with a few others after them.
  const auto sorted_end = std::is_sorted_until(active.begin(), active.end());
  std::sort(sorted_end, active.end());
  std::inplace_merge(active.begin(), sorted_end, active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());

  if (g.max_rounds > 0 && g.spreading_enabled && n > 0) {
    Round round{scratch.pending, scratch.touched, {}};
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
      const float a = activation[u];
      const uint32_t begin = forward ? g.row_ptr[u] : g.row_ptr_rev[u];
      const uint32_t end = forward ? g.row_ptr[u + 1] : g.row_ptr_rev[u + 1];
      uint32_t shared = 0;
      for (uint32_t i = begin; i < end; ++i) {
        const uint32_t p = forward ? i : g.edge_index_rev[i];
        if (g.edge_active[p] && is_shared_kind(g.edge_kind[p])) ++shared;
      }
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
      if (u >= has_added.size() || !has_added[u]) return;
      if (auto it = added.find(u); it != added.end()) {
        for (const AddedEdge& e : it->second) {
          if (!e.active || (marked_only && !(mark[e.other] & kTarget))) continue;
          round.offer(e.other, u, a * e.signed_weight * decay, e.kind);
        }
      }
    };

    std::vector<uint32_t> changed;  // the nodes whose activation the last round changed
    std::vector<uint32_t> targets;
    std::vector<uint32_t> sources;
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
      std::vector<uint32_t> joined;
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
        std::sort(joined.begin(), joined.end());
        const auto middle = static_cast<std::ptrdiff_t>(active.size());
        active.insert(active.end(), joined.begin(), joined.end());
        std::inplace_merge(active.begin(), active.begin() + middle, active.end());
      }
      if (!newly_reached || r >= g.max_rounds) break;
    }
  }

  std::vector<SpreadHit> hits;
  hits.reserve(active.size());
  for (uint32_t i : active) {
    if (!g.retired.empty() && g.retired.count(i)) continue;
    SpreadHit& h = hits.emplace_back();
    h.node = i;
    h.activation = activation[i];
    h.hop = hop[i];
    if (best[i].kind != kNoKind) {
      h.source = best[i].source;
      h.contribution = best[i].contribution;
      h.kind = best[i].kind;
    }
  }

  if (learn && !g.cooccurrence_positions.empty()) {
    std::vector<uint8_t>& returned = scratch.mark;
    for (const auto& h : hits) returned[h.node] = 1;
    learn_cooccurrence(g, returned, !hits.empty());
    for (const auto& h : hits) returned[h.node] = 0;
  }

  // Back at rest: only seeds and active nodes hold an activation.
  for (uint32_t s : seeds) {
    if (s < n) activation[s] = 0.0f;
  }
  for (uint32_t i : active) activation[i] = 0.0f;
  scratch.in_use = false;
  return SpreadResult(std::move(hits));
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

#include "core/hippocampus/spread.hpp"

#include <algorithm>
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
constexpr uint32_t kUncounted = UINT32_MAX;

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
    s.next.resize(n, 0.0f);
    s.strongest.resize(n);
    s.shared_of.resize(n, kUncounted);
    s.mark.resize(n, 0);
  }
}

// Per-round state, indexed by node; only the touched entries are reset between rounds.
struct Round {
  std::vector<float>& next;
  std::vector<Incoming>& strongest;
  std::vector<uint32_t> touched;

  void offer(uint32_t v, uint32_t u, float c, EdgeKind kind) {
    Incoming& in = strongest[v];
    if (in.kind == kNoKind) touched.push_back(v);
    next[v] += c;
    if (in.kind == kNoKind || std::fabs(in.contribution) < std::fabs(c)) {
      in = {u, c, static_cast<uint8_t>(kind)};
    }
  }

  void reset() {
    for (uint32_t v : touched) {
      next[v] = 0.0f;
      strongest[v] = Incoming{};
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
  for (const auto& h : hits_) {
    if (std::isnan(h.activation)) {
      nan_ = true;
      break;
    }
  }
}

bool SpreadResult::before(const SpreadHit& a, const SpreadHit& b) {
  const float ma = std::fabs(a.activation);
  const float mb = std::fabs(b.activation);
  if (ma != mb) return ma > mb;
  return a.node < b.node;
}

void SpreadResult::order_first(size_t k) {
  k = std::min(k, hits_.size());
  if (k <= ordered_) return;
  const auto begin = hits_.begin() + static_cast<std::ptrdiff_t>(ordered_);
  if (nan_) {
    // NaN compares equal to everything: exactly what a stable sort on magnitude does with it,
    // from node order, over the whole list.
    std::stable_sort(hits_.begin(), hits_.end(), [](const SpreadHit& a, const SpreadHit& b) {
      return std::fabs(a.activation) > std::fabs(b.activation);
    });
    ordered_ = hits_.size();
    return;
  }
  // A strict total order (magnitude, then node): selecting the first k and sorting them gives
  // exactly the head of the fully sorted list.
  const auto cut = hits_.begin() + static_cast<std::ptrdiff_t>(k);
  if (cut != hits_.end()) std::nth_element(begin, cut, hits_.end(), before);
  std::sort(begin, cut, before);
  ordered_ = k;
}

const SpreadHit& SpreadResult::at(size_t k) {
  if (k >= ordered_) {
    // Reading on from the ordered head orders twice as much again, at least 1,024.
    order_first(std::max({k + 1, 2 * ordered_, size_t{1024}}));
  }
  return hits_[k];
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

  for (uint32_t s : seeds) {
    if (s >= n) continue;
    activation[s] = 0.5f + 0.5f * g.q_values[s];
    g.last_activated[s] = now;
    hop[s] = 0;
  }
  for (uint32_t s : seeds) {
    if (s < n && std::fabs(activation[s]) >= threshold) active.push_back(s);
  }
  std::sort(active.begin(), active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());

  if (g.max_rounds > 0 && g.spreading_enabled && n > 0) {
    Round round{scratch.next, scratch.strongest, {}};
    const bool forward = direction == Direction::kForward;
    const auto& added = forward ? g.added_out : g.added_in;
    // The nodes that hold edges added since the build, so the walk looks up only those: a
    // patched graph costs about what a rebuilt one does however many seeds are active or
    // edges were added.
    const std::vector<uint8_t>& has_added = forward ? g.added_out_mark : g.added_in_mark;
    // A node's count of sharing edges does not change during the call: counted once.
    std::vector<uint32_t>& shared_of = scratch.shared_of;
    for (uint64_t r = 1;; ++r) {
      for (uint32_t u : active) {
        const float a = activation[u];
        const uint32_t begin = forward ? g.row_ptr[u] : g.row_ptr_rev[u];
        const uint32_t end = forward ? g.row_ptr[u + 1] : g.row_ptr_rev[u + 1];
        uint32_t& shared = shared_of[u];
        if (shared == kUncounted) {
          shared = 0;
          for (uint32_t i = begin; i < end; ++i) {
            const uint32_t p = forward ? i : g.edge_index_rev[i];
            if (g.edge_active[p] && is_shared_kind(g.edge_kind[p])) ++shared;
          }
        }
        const float share = shared > 0 ? a / static_cast<float>(shared) : a;
        for (uint32_t i = begin; i < end; ++i) {
          const uint32_t p = forward ? i : g.edge_index_rev[i];
          if (!g.edge_active[p]) continue;
          const EdgeKind kind = g.edge_kind[p];
          const float base = is_shared_kind(kind) ? share : a;
          const float w = forward ? g.edge_signed[p] : g.edge_signed_rev[i];
          const uint32_t v = forward ? g.col_idx[p] : g.col_idx_rev[i];
          round.offer(v, u, base * w * decay, kind);
        }
        if (u >= has_added.size() || !has_added[u]) continue;
        if (auto it = added.find(u); it != added.end()) {
          for (const AddedEdge& e : it->second) {
            if (!e.active) continue;
            round.offer(e.other, u, a * e.signed_weight * decay, e.kind);
          }
        }
      }

      bool newly_reached = false;
      std::vector<uint32_t> joined;
      for (uint32_t v : round.touched) {
        const float next = std::clamp(round.next[v], -1.0f, 1.0f);
        if (std::fabs(next) < threshold) continue;
        if (std::fabs(activation[v]) < threshold) {
          newly_reached = true;
          joined.push_back(v);
        }
        if (std::fabs(next) > std::fabs(activation[v])) {
          activation[v] = next;
          g.last_activated[v] = now;
          hop[v] = static_cast<uint8_t>(std::min<uint64_t>(r, 0xFE));
          best[v] = round.strongest[v];
        }
      }
      round.reset();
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
    h.hop = hop[i] == kNoHop ? 0 : hop[i];
    if (best[i].kind != kNoKind) {
      h.source = best[i].source;
      h.contribution = best[i].contribution;
      h.kind = best[i].kind;
    }
  }

  if (learn) {
    std::vector<uint8_t>& returned = scratch.mark;
    for (const auto& h : hits) returned[h.node] = 1;
    learn_cooccurrence(g, returned, !hits.empty());
    for (const auto& h : hits) returned[h.node] = 0;
  }

  // Back at rest: only seeds and active nodes were written.
  for (uint32_t s : seeds) {
    if (s >= n) continue;
    activation[s] = 0.0f;
    hop[s] = kNoHop;
  }
  for (uint32_t i : active) {
    activation[i] = 0.0f;
    hop[i] = kNoHop;
    best[i] = Incoming{};
    scratch.shared_of[i] = kUncounted;
  }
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
  for (const auto& hit : result.hits()) nodes.push_back(activated_node(g, hit, with_texts));
  return nodes;
}

}  // namespace tarnwick::hippocampus

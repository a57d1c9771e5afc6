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
constexpr uint8_t kNoKind = 0xFF;

struct Incoming {
  uint32_t source = 0;
  float contribution = 0.0f;
  uint8_t kind = kNoKind;
};

// Per-round state, indexed by node; only the touched entries are reset between rounds.
struct Round {
  std::vector<float> next;
  std::vector<Incoming> strongest;
  std::vector<uint32_t> touched;

  explicit Round(size_t n) : next(n, 0.0f), strongest(n) {}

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

std::vector<ActivatedNode> spread_activation(Graph& g, const std::vector<uint32_t>& seeds,
                                             Direction direction, bool learn, bool with_texts) {
  const size_t n = g.node_count;
  const int64_t now = clock::now_unix();
  const float threshold = g.threshold;
  const float decay = g.decay;

  std::vector<float> activation(n, 0.0f);
  std::vector<uint8_t> hop(n, kNoHop);
  std::vector<Incoming> best(n);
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
    Round round(n);
    const bool forward = direction == Direction::kForward;
    const auto& added = forward ? g.added_out : g.added_in;
    // The nodes that hold edges added since the build, so the walk looks up only those: a
    // patched graph costs about what a rebuilt one does however many seeds are active or
    // edges were added.
    const std::vector<uint8_t>& has_added = forward ? g.added_out_mark : g.added_in_mark;
    // A node's count of sharing edges does not change during the call: counted once.
    constexpr uint32_t kUncounted = UINT32_MAX;
    std::vector<uint32_t> shared_of(n, kUncounted);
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

  // Ordered as light indices first (a stable sort keeps node order among equal magnitudes), so
  // a large result moves no texts around.
  std::vector<uint32_t> order;
  order.reserve(active.size());
  // Magnitude and index side by side: `active` ascends, so magnitude descending then index
  // ascending is the stable order, sorted without reaching back into `activation`.
  std::vector<std::pair<float, uint32_t>> keyed;
  keyed.reserve(active.size());
  bool unordered = false;
  for (uint32_t i : active) {
    if (!g.retired.empty() && g.retired.count(i)) continue;
    const float m = std::fabs(activation[i]);
    unordered = unordered || std::isnan(m);
    keyed.emplace_back(m, i);
  }
  if (unordered) {
    // NaN compares equal to everything: keep exactly what the stable sort does with it.
    for (const auto& [m, i] : keyed) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&activation](uint32_t a, uint32_t b) {
      return std::fabs(activation[a]) > std::fabs(activation[b]);
    });
  } else {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    for (const auto& [m, i] : keyed) order.push_back(i);
  }
  std::vector<ActivatedNode> results(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    ActivatedNode& node = results[k];
    if (with_texts) {
      node.text = g.node_texts[i];
      if (const std::string* tag = g.node_tag(i)) node.tag = *tag;
    }
    node.node = i;
    node.activation = activation[i];
    node.hop = hop[i] == kNoHop ? 0 : hop[i];
    if (best[i].kind != kNoKind) {
      node.source = best[i].source;
      node.contribution = best[i].contribution;
      node.kind = static_cast<EdgeKind>(best[i].kind);
    }
  }

  if (learn) {
    std::vector<uint8_t> returned(n, 0);
    for (const auto& r : results) returned[r.node] = 1;
    learn_cooccurrence(g, returned, !results.empty());
  }
  return results;
}

}  // namespace tarnwick::hippocampus

#include "core/consolidate/stages/contradictions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/patterns/prefix_join.hpp"
#include "core/patterns/tokenizer.hpp"

namespace tarnwick::consolidate::stages {
namespace {

// What the pair scan reads of a neighbour, kept in the neighbour lists themselves so the scan
// walks them in order instead of jumping to each neighbour.
struct Neighbour {
  uint32_t index = 0;          // the edge
  uint32_t tokens = 0;         // distinct tokens
  uint32_t common_tokens = 0;  // of those, tokens over the cut-off
  uint64_t common_mask = 0;    // common_bit of each
};

// One of 64 bits per token: a token whose bit is clear in a mask is not among its tokens.
unsigned common_bit(uint32_t token) { return (token * 0x9E3779B1U) >> 26; }

// Every pair of opposite fate that shares a token under the cut-off, walked through per-token
// lists. Serves every threshold.
std::vector<bool> scan_neighbour_lists(const patterns::TokenSets& sets,
                                       const std::vector<uint32_t>& occurrences, size_t cap,
                                       const std::vector<bool>& negative, double threshold) {
  const size_t n = sets.size();
  const std::vector<uint32_t>& tok_off = sets.off;
  const std::vector<uint32_t>& tok_arena = sets.arena;
  // Only pairs of opposite fate can flag anything, so each token keeps its edges split by fate
  // (ascending, once per edge) and an edge walks only the other side's lists: about half the
  // pairs a single list per token would bring together. Tokens over the cut-off get no lists.
  std::vector<std::vector<Neighbour>> by_fate[2];
  by_fate[0].resize(occurrences.size());
  by_fate[1].resize(occurrences.size());
  // Tokens too common to bring edges together still count toward a pair's similarity; which
  // each edge has bounds what a pair can share beyond the tokens counted below.
  for (size_t k = 0; k < n; ++k) {
    Neighbour self;
    self.index = static_cast<uint32_t>(k);
    self.tokens = tok_off[k + 1] - tok_off[k];
    for (uint32_t x = tok_off[k]; x < tok_off[k + 1]; ++x) {
      const uint32_t t = tok_arena[x];
      if (occurrences[t] > cap) {
        ++self.common_tokens;
        self.common_mask |= uint64_t{1} << common_bit(t);
      }
    }
    auto& lists = by_fate[negative[k] ? 1 : 0];
    for (uint32_t x = tok_off[k]; x < tok_off[k + 1]; ++x) {
      if (occurrences[tok_arena[x]] <= cap) lists[tok_arena[x]].push_back(self);
    }
  }
  std::vector<bool> flagged(n, false);
  // shared[j]: distinct short-list tokens i and j have in common; touched: the j with shared > 0.
  std::vector<uint32_t> shared(n, 0);
  std::vector<const Neighbour*> touched;
  std::vector<unsigned> a_common_bits;
  // Per token, how far the walk over i has gone in the other fate's list: every member before
  // that place comes before i (edges are taken in list order).
  std::vector<uint32_t> passed[2];
  passed[0].assign(occurrences.size(), 0);
  passed[1].assign(occurrences.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* a = tok_arena.data() + tok_off[i];
    const size_t na = tok_off[i + 1] - tok_off[i];
    const auto& opposite = by_fate[negative[i] ? 0 : 1];
    auto& opposite_passed = passed[negative[i] ? 0 : 1];
    touched.clear();
    a_common_bits.clear();
    for (size_t k = 0; k < na; ++k) {
      if (occurrences[a[k]] > cap) {
        a_common_bits.push_back(common_bit(a[k]));
        continue;
      }
      const auto& list = opposite[a[k]];
      uint32_t& from = opposite_passed[a[k]];
      while (from < list.size() && list[from].index < i) ++from;
      for (auto it = list.begin() + from; it != list.end(); ++it) {
        if (shared[it->index]++ == 0) touched.push_back(&*it);
      }
    }
    for (const Neighbour* neighbour : touched) {
      const uint32_t j = neighbour->index;
      const uint32_t short_common = shared[j];
      shared[j] = 0;
      if (flagged[i] && flagged[j]) continue;
      const size_t nb = neighbour->tokens;
      // At most those common tokens of i whose bit j's mask has, and no more than j has.
      uint32_t common_possible = 0;
      for (unsigned bit : a_common_bits) {
        common_possible += static_cast<uint32_t>((neighbour->common_mask >> bit) & 1U);
      }
      const size_t bound = short_common + std::min(common_possible, neighbour->common_tokens);
      if (na + nb > bound &&
          static_cast<double>(bound) / static_cast<double>(na + nb - bound) < threshold) {
        continue;
      }
      const uint32_t* b = tok_arena.data() + tok_off[j];
      size_t common = 0;
      for (size_t x = 0, y = 0; x < na && y < nb;) {
        if (a[x] < b[y]) {
          ++x;
        } else if (b[y] < a[x]) {
          ++y;
        } else {
          ++common;
          ++x;
          ++y;
        }
      }
      const size_t either = na + nb - common;
      const double s =
          either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
      if (s >= threshold) {
        flagged[i] = true;
        flagged[j] = true;
      }
    }
  }
  return flagged;
}

}  // namespace

std::vector<bool> contradiction_flags(const std::vector<std::string_view>& decisions,
                                      const std::vector<bool>& negative, double threshold) {
  const size_t n = decisions.size();
  std::unordered_map<std::string, uint32_t> interned;
  patterns::TokenSets sets;
  sets.off.assign(n + 1, 0);
  std::vector<uint32_t> occurrences;  // per token, repeats within a decision included
  std::vector<uint32_t> distinct;
  for (size_t i = 0; i < n; ++i) {
    distinct.clear();
    for (const std::string& t : tokenizer::tokenize(decisions[i], false)) {
      const uint32_t id =
          interned.try_emplace(t, static_cast<uint32_t>(interned.size())).first->second;
      if (id >= occurrences.size()) occurrences.resize(id + 1, 0);
      ++occurrences[id];
      distinct.push_back(id);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    sets.arena.insert(sets.arena.end(), distinct.begin(), distinct.end());
    sets.off[i + 1] = static_cast<uint32_t>(sets.arena.size());
  }
  interned.clear();
  const size_t cap = std::max<size_t>(n / 1000, 100);
  if (!(threshold > 0.0 && threshold <= 1.0)) {
    return scan_neighbour_lists(sets, occurrences, cap, negative, threshold);
  }

  // Pairs that can reach the threshold come from the prefix join; an edge it cannot serve (one
  // shared token would already be enough) compares with every edge it shares a rare token with.
  const uint32_t rare_end = patterns::rank_tokens_by_rarity(sets, occurrences, cap);
  std::vector<uint32_t> prefix(n);
  std::vector<uint32_t> unserved;
  for (size_t k = 0; k < n; ++k) {
    prefix[k] = patterns::join_prefix(sets.of(k).size(), threshold);
    if (prefix[k] == 0 && !sets.of(k).empty()) unserved.push_back(static_cast<uint32_t>(k));
  }
  std::vector<bool> flagged(n, false);
  auto test = [&](uint32_t i, uint32_t j, size_t common) {
    const size_t either = sets.of(i).size() + sets.of(j).size() - common;
    const double s =
        either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
    if (s >= threshold) {
      flagged[i] = true;
      flagged[j] = true;
    }
  };
  const patterns::PrefixJoin join(sets, rare_end, std::move(prefix));
  join.for_each([&](uint32_t i, uint32_t j, uint32_t common) {
    if (negative[i] != negative[j]) test(i, j, common);
  });
  if (!unserved.empty()) {
    std::vector<std::vector<uint32_t>> lists(rare_end);
    for (uint32_t k = 0; k < n; ++k) {
      for (uint32_t t : sets.of(k)) {
        if (t < rare_end) lists[t].push_back(k);
      }
    }
    for (uint32_t i : unserved) {
      for (uint32_t t : sets.of(i)) {
        if (t >= rare_end) break;
        for (uint32_t j : lists[t]) {
          if (j != i && negative[i] != negative[j]) {
            test(i, j, patterns::shared_count(sets.of(i), sets.of(j)));
          }
        }
      }
    }
  }
  return flagged;
}

}  // namespace tarnwick::consolidate::stages

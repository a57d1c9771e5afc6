/*
 * Finds pairs of token sets whose similarity can reach a threshold. rank_tokens_by_rarity
 * renumbers tokens so the rarest get the lowest ids and sorts every set again. min_overlap and
 * join_prefix turn a set's size and the threshold into how many leading tokens index it.
 * PrefixJoin buckets each item under pairs of its prefix tokens whose first token is rare, then
 * visits each candidate pair once. The sets must be ranked before prefixes are computed, and
 * PrefixJoin keeps only a reference to them, so they must outlive it unchanged.
 */
#include "core/patterns/prefix_join.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarnwick::patterns {
namespace {

// The first two tokens two ascending lists share, with their places, and the number shared.
struct Shared {
  uint32_t count = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  // Positions of the second shared token in a and in b; yields compares them against each item's
  // prefix length.
  uint32_t second_in_a = 0;
  uint32_t second_in_b = 0;
};

Shared shared_tokens(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  Shared s;
  for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
    if (a[x] < b[y]) {
      ++x;
    } else if (b[y] < a[x]) {
      ++y;
    } else {
      // Only the first two matches are recorded; later ones are only counted. With fewer than two
      // shared tokens, second and its positions stay 0, so callers check count first.
      if (s.count == 0) {
        s.first = a[x];
      } else if (s.count == 1) {
        s.second = a[x];
        s.second_in_a = static_cast<uint32_t>(x);
        s.second_in_b = static_cast<uint32_t>(y);
      }
      ++s.count;
      ++x;
      ++y;
    }
  }
  return s;
}

}  // namespace

// One merge pass over both lists; it is correct only when both are ascending and hold no repeats.
size_t shared_count(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  size_t common = 0;
  for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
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
  return common;
}

uint32_t rank_tokens_by_rarity(TokenSets& sets, std::vector<uint32_t>& occurrences, size_t cutoff,
                               std::vector<uint32_t>* former) {
  const size_t tokens = occurrences.size();
  std::vector<uint32_t> order(tokens);
  std::iota(order.begin(), order.end(), 0U);
  // A stable sort keeps tokens with equal counts in their former id order. For example,
  // occurrences {3, 1, 1} give order [1, 2, 0].
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return occurrences[a] < occurrences[b];
  });
  std::vector<uint32_t> rank(tokens);
  std::vector<uint32_t> moved(tokens);
  uint32_t rare_end = 0;
  for (uint32_t r = 0; r < tokens; ++r) {
    rank[order[r]] = r;
    moved[r] = occurrences[order[r]];
    // moved ascends, so the last rank within the cutoff ends the rare prefix. With {3, 1, 1} and a
    // cutoff of 1, moved is [1, 1, 3] and rare_end is 2.
    if (moved[r] <= cutoff) rare_end = r + 1;
  }
  occurrences = std::move(moved);
  // Renumbering breaks each set's ascending order, which the merges depend on, so every set is
  // sorted again.
  for (uint32_t& t : sets.arena) t = rank[t];
  for (size_t k = 0; k < sets.size(); ++k) {
    std::sort(sets.arena.begin() + sets.off[k], sets.arena.begin() + sets.off[k + 1]);
  }
  // order[new id] is the former id.
  if (former) *former = std::move(order);
  return rare_end;
}

std::optional<uint32_t> min_overlap(size_t size, double threshold) {
  if (size == 0) return std::nullopt;
  const auto reaches = [&](size_t c) {
    return static_cast<double>(c) / static_cast<double>(size) >= threshold;
  };
  // Start at the exact answer's neighbourhood and settle it in the same arithmetic as the scans.
  double guess = std::ceil(threshold * static_cast<double>(size));
  // Using !(guess >= 0) also catches NaN, which a plain guess < 0 test would miss.
  if (!(guess >= 0)) guess = 0;
  auto c = static_cast<size_t>(std::min(guess, static_cast<double>(size)));
  while (c > 0 && reaches(c - 1)) --c;
  while (c <= size && !reaches(c)) ++c;
  // Only a threshold no count can reach, such as one above 1, gets here.
  if (c > size) return std::nullopt;
  return static_cast<uint32_t>(c);
}

uint32_t join_prefix(size_t size, double threshold) {
  const std::optional<uint32_t> overlap = min_overlap(size, threshold);
  // With overlap 4 for size 5, the prefix is 5 - 4 + 2 = 3 tokens.
  if (!overlap || *overlap < 2) return 0;
  return static_cast<uint32_t>(std::min(size, size - *overlap + 2));
}

PrefixJoin::PrefixJoin(const TokenSets& sets, uint32_t rare_end, std::vector<uint32_t> prefix)
    : sets_(sets), rare_end_(rare_end), prefix_(std::move(prefix)) {}

bool PrefixJoin::yields(uint32_t x, uint32_t y) const {
  // Applies the same tests as for_each's filter without building the index.
  if (prefix_[x] == 0 || prefix_[y] == 0) return false;
  const Shared s = shared_tokens(sets_.of(x), sets_.of(y));
  return s.count >= 2 && s.first < rare_end_ && s.second_in_a < prefix_[x] &&
         s.second_in_b < prefix_[y];
}

void PrefixJoin::for_each(const std::function<void(uint32_t, uint32_t, uint32_t)>& visit) const {
  const auto items = static_cast<uint32_t>(sets_.size());
  // Calls key(a, b) for every pair of tokens an item is indexed by: a rare, b after it.
  auto each_key = [&](uint32_t x, auto&& key) {
    const auto toks = sets_.of(x);
    const uint32_t p = prefix_[x];
    // Tokens ascend and rare ids come first, so the loop stops at the first token that is not
    // rare. u + 1 < p leaves room for a partner.
    for (uint32_t u = 0; u + 1 < p && toks[u] < rare_end_; ++u) {
      for (uint32_t v = u + 1; v < p; ++v) key(toks[u], toks[v]);
    }
  };
  // The keys grouped by their rare token: (b, item) in one 64-bit word, sorted per group.
  std::vector<size_t> start(static_cast<size_t>(rare_end_) + 1, 0);
  for (uint32_t x = 0; x < items; ++x) {
    each_key(x, [&](uint32_t a, uint32_t) { ++start[a + 1]; });
  }
  // This is a counting sort: the counts become bucket starts per rare token, and the second pass
  // fills each bucket.
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<uint64_t> entries(start.back());
  {
    std::vector<size_t> cursor(start.begin(), start.end() - 1);
    for (uint32_t x = 0; x < items; ++x) {
      each_key(x, [&](uint32_t a, uint32_t b) {
        // With b in the high half, sorting orders entries by b and then by item. Equal-b runs are
        // contiguous, and within a run x < y.
        entries[cursor[a]++] = (static_cast<uint64_t>(b) << 32) | x;
      });
    }
  }
  for (uint32_t a = 0; a < rare_end_; ++a) {
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(start[a]);
    const auto last = entries.begin() + static_cast<std::ptrdiff_t>(start[a + 1]);
    // A bucket with fewer than two entries cannot form a pair.
    if (last - first < 2) continue;
    std::sort(first, last);
    for (auto run = first; run != last;) {
      const uint64_t b = *run >> 32;
      auto end = run + 1;
      while (end != last && (*end >> 32) == b) ++end;
      for (auto i = run; i != end; ++i) {
        const auto x = static_cast<uint32_t>(*i);
        for (auto j = i + 1; j != end; ++j) {
          const auto y = static_cast<uint32_t>(*j);
          // Each pair once: under the key of its two rarest shared tokens.
          const Shared s = shared_tokens(sets_.of(x), sets_.of(y));
          // A pair sharing tokens 2, 5 and 9 in both prefixes meets under (2,5), (2,9) and
          // possibly (5,9). Only the (2,5) run visits it.
          if (s.first != a || s.second != b) continue;
          visit(x, y, s.count);
        }
      }
      run = end;
    }
  }
}

}  // namespace tarnwick::patterns

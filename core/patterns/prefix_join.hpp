// Pairs of token sets alike enough to reach a similarity threshold (shared / either distinct
// tokens), found without bringing together every pair that merely shares a token.
//
// Tokens are ranked from the fewest occurrences to the most. Two sets with c shared tokens have
// their two rarest shared tokens among the first size - c + 2 tokens of each, so a set is indexed
// only by the pairs of tokens among its first size - (fewest shared tokens that can reach the
// threshold) + 2. The scans that use this also ask for a token rare enough to bring two sets
// together at all; all such tokens rank before the others, so the rarer token of the pair is
// always one of them. Calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::patterns {

// Token sets of many items: each item's distinct token ids, ascending, back to back.
struct TokenSets {
  std::vector<uint32_t> off{0};  // item k holds arena[off[k] .. off[k + 1])
  std::vector<uint32_t> arena;

  size_t size() const { return off.size() - 1; }
  std::span<const uint32_t> of(size_t k) const {
    return {arena.data() + off[k], off[k + 1] - off[k]};
  }
};

// Renumbers the tokens so that ids ascend from the fewest occurrences to the most (equal counts
// by former id), sorts every set again and moves `occurrences` along. Returns how many tokens
// occur at most `cutoff` times: exactly the ids below the value returned. `former`, when given,
// receives each new id's former id.
uint32_t rank_tokens_by_rarity(TokenSets& sets, std::vector<uint32_t>& occurrences, size_t cutoff,
                               std::vector<uint32_t>* former = nullptr);

// The fewest shared tokens with which a set of `size` distinct tokens can reach `threshold`
// against any other set, the similarity computed in double as shared / either (either is never
// below `size`); nullopt when no count reaches it.
std::optional<uint32_t> min_overlap(size_t size, double threshold);

// How many leading tokens of a set of `size` the join indexes it by; 0 when the join cannot
// serve it (it needs at least two shared tokens to reach the threshold) and its pairs must be
// found another way. Only for thresholds in (0, 1].
uint32_t join_prefix(size_t size, double threshold);

class PrefixJoin {
 public:
  // prefix[k]: the leading tokens item k is indexed by, 0 for an item that takes no part.
  // Tokens below `rare_end` are the rare ones.
  PrefixJoin(const TokenSets& sets, uint32_t rare_end, std::vector<uint32_t> prefix);

  // Whether the join yields x and y: both take part, their two rarest shared tokens lie within
  // both prefixes and the rarer one is rare.
  bool yields(uint32_t x, uint32_t y) const;

  // Calls visit(x, y, shared) with x < y once for every pair the join yields, `shared` being
  // their number of shared tokens. Every pair of items taking part that shares a rare token
  // and reaches the threshold is among them.
  void for_each(const std::function<void(uint32_t, uint32_t, uint32_t)>& visit) const;

 private:
  const TokenSets& sets_;
  uint32_t rare_end_;
  std::vector<uint32_t> prefix_;
};

// Shared tokens of two ascending token lists.
size_t shared_count(std::span<const uint32_t> a, std::span<const uint32_t> b);

}  // namespace tarnwick::patterns

/*
 * Turns a seed into a fixed order of six indices: each `next` call advances the shared state and
 * mixes it, and `shuffle_six` draws five of these values to order the indices.
 */
#include "cli/bench/shuffle.hpp"

#include <utility>

namespace tarnwick::cli::bench {

uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::array<size_t, 6> shuffle_six(SplitMix64& rng) {
  std::array<size_t, 6> order{0, 1, 2, 3, 4, 5};
  // Walks `i` from 5 down to 1 and swaps position `i` with a draw in 0..i. For example, a draw of
  // 13 at i = 5 gives j = 13 % 6 = 1.
  for (size_t i = order.size() - 1; i >= 1; --i) {
    const size_t j = static_cast<size_t>(rng.next() % (i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

}  // namespace tarnwick::cli::bench

// The benchmarks' seeded shuffle: a SplitMix64 sequence driving a Fisher–Yates shuffle, so a seed
// gives the same order on every machine. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick::cli::bench {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  // Advances the state by the golden-ratio step and returns the mixed value.
  uint64_t next();

 private:
  uint64_t state_;
};

// Shuffles the indices 0..5 with the next five draws of `rng` (positions 5 down to 1).
std::array<size_t, 6> shuffle_six(SplitMix64& rng);

}  // namespace tarnwick::cli::bench

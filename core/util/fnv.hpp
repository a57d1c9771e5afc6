// FNV-1a 64-bit hashing. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::util {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Continues a running FNV-1a hash over `bytes`.
constexpr uint64_t fnv1a64_update(uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

constexpr uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

}  // namespace tarnwick::util

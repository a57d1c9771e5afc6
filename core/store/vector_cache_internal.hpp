// What the vector cache's files share inside the store: the dot product every cosine is built
// from, the pack layout's builder, and the group kernels and sign filter the scans run. Pure
// functions and constant tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/store/vector_cache.hpp"

namespace tarnwick::store::vector_internal {

inline constexpr size_t kLanes = 8;

inline double squared_norm(std::span<const float> v) {
  double n = 0.0;
  for (float x : v) {
    const double y = x;
    n += y * y;
  }
  return n;
}

// One dot product, summed in element order in 64-bit floats.
inline double dot_one(const float* q, size_t dim, const float* p) {
  double s = 0.0;
  for (size_t k = 0; k < dim; ++k) s += static_cast<double>(q[k]) * static_cast<double>(p[k]);
  return s;
}

inline const CachedVector& vector_of(const CachedFact& e) { return e.vector; }
inline const CachedVector& vector_of(const CachedEdge& e) { return e; }

// Builds the pack of `block`. `base`, the pack of the block it was copied from, lends the
// segments of the leading entries the two blocks share (a write appends to the last block).
template <class Entry>
std::unique_ptr<const VectorPack> build_pack(const std::vector<std::shared_ptr<const Entry>>& block,
                                             const VectorPack* base, bool scan_only);

// Eight dot products per group of a pack, each summed in element order in 64-bit floats. A
// product of two binary32 values is exact in 64 bits, so every sum equals dot_one's; the
// eight lanes only share instructions.
void dot_groups(const double* qd, size_t dim, const float* lanes, size_t groups, double* out);

// Exact integer dot products of the eight vectors of a group of codes with the query's codes,
// given per pair of elements as one word (the first code in the low half).
void code_dots(const int32_t* pairs, size_t count, const int8_t* codes, int32_t* out);

// A first, coarse sign test for a threshold scan, run over the 64 lanes of a segment at once.
// For each byte position of the sign bits, two 16-entry tables (one per half byte) give the
// query's share of its squared norm on the elements whose signs differ from the vector's, in
// units rounded down; the units are summed with saturation, so a lane whose sum passes
// kLimit has a larger disagreeing share than the threshold allows, and a smaller cosine.
struct SignFilter {
  static constexpr unsigned kLimit = 250;
  std::vector<uint8_t> tables;  // per byte position: low-half table twice, high-half table twice
  std::vector<uint32_t> order;  // byte positions, the query's largest shares first
};

// False when the threshold leaves too little room for the units to rule anything out.
// `shares`: each element's share of the query's squared norm.
bool make_sign_filter(std::span<const float> query, std::span<const double> shares,
                      double threshold, size_t sign_bytes, SignFilter& filter);

// The widest form of the sign filter this processor runs, within limit_scan_width's bound.
ScanWidth scan_width();

// The lanes of `live` (of a segment's sign layout) that may reach the threshold.
uint64_t sign_filter(ScanWidth width, const uint8_t* signs, const uint8_t* next,
                     const SignFilter& filter, uint64_t live);

}  // namespace tarnwick::store::vector_internal

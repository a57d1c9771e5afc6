#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "core/store/vector_cache.hpp"
#include "core/store/vector_cache_internal.hpp"

namespace tarnwick::store {

uint64_t term_bit(std::string_view term) {
  return uint64_t{1} << (std::hash<std::string_view>{}(term) % 64);
}

size_t PackSegment::bytes() const {
  return sizeof(PackSegment) + lanes.capacity() * sizeof(float) +
         roots.capacity() * sizeof(double) + codes.capacity() +
         (scales.capacity() + errors.capacity()) * sizeof(double) +
         code_sums.capacity() * sizeof(int32_t);
}

size_t VectorPack::bytes() const {
  size_t total = sizeof(VectorPack) + vectors.capacity() * sizeof(const CachedVector*) +
                 (packed.capacity() + others.capacity()) * sizeof(uint32_t) +
                 segments.capacity() * sizeof(segments[0]) + signs.capacity() +
                 joined.capacity() +
                 term_masks.capacity() * sizeof(uint64_t);
  for (const auto& seg : segments) total += seg->bytes();
  return total;
}

namespace vector_internal {

namespace {

void extras_of(const CachedFact&, uint8_t& joined, uint64_t& mask) {
  joined = 1;
  mask = 0;
}
void extras_of(const CachedEdge& e, uint8_t& joined, uint64_t& mask) {
  joined = e.joined ? 1 : 0;
  mask = 0;
  for (const auto& t : e.terms) mask |= term_bit(t);
}

// Writes a vector's sign bits down a column of a segment's sign rows, starting at `out`.
void write_signs(const float* src, size_t dim, uint8_t* out) {
  for (size_t j = 0; j * 8 < dim; ++j) {
    unsigned byte = 0;
    for (size_t b = 0; b < 8 && j * 8 + b < dim; ++b) {
      byte |= static_cast<unsigned>(src[j * 8 + b] > 0.0f) << b;
    }
    out[j * PackSegment::kVectors] = static_cast<uint8_t>(byte);
  }
}

// Lays out packed vectors [begin, end) of `pack` as one segment, and their signs in `signs`
// (the segment's rows, cleared). `from`, when given, holds the same vectors at its first
// `from->count` slots, with their signs in `from_signs`: those are copied, not laid out again.
// With `scan_only`, the segment holds what a threshold scan reads (roots and signs) and no
// lanes or codes.
std::shared_ptr<const PackSegment> build_segment(const VectorPack& pack, size_t begin, size_t end,
                                                 const PackSegment* from,
                                                 const uint8_t* from_signs, uint8_t* signs,
                                                 bool scan_only) {
  auto seg = std::make_shared<PackSegment>();
  const size_t dim = pack.dim;
  seg->count = end - begin;
  const size_t groups = (seg->count + kLanes - 1) / kLanes;
  size_t done = 0;
  const size_t code_group = (dim + 1) / 2 * 2 * kLanes;  // bytes of codes per group
  if (scan_only) {
    if (from) {
      done = from->count;
      seg->roots = from->roots;
      std::copy_n(from_signs, pack.sign_bytes * PackSegment::kVectors, signs);
    }
    seg->roots.resize(seg->count);
    for (size_t i = done; i < seg->count; ++i) {
      const CachedVector& v = *pack.vectors[pack.packed[begin + i]];
      write_signs(v.data.get(), dim, signs + i);
      seg->roots[i] = std::sqrt(v.norm2);
    }
    return seg;
  }
  if (from) {
    done = from->count;
    seg->lanes = from->lanes;
    seg->lanes.resize(groups * dim * kLanes, 0.0f);
    seg->roots = from->roots;
    seg->codes = from->codes;
    seg->codes.resize(groups * code_group, 0);
    seg->scales = from->scales;
    seg->errors = from->errors;
    seg->code_sums = from->code_sums;
    std::copy_n(from_signs, pack.sign_bytes * PackSegment::kVectors, signs);
  } else {
    seg->lanes.assign(groups * dim * kLanes, 0.0f);
    seg->codes.assign(groups * code_group, 0);
  }
  seg->roots.resize(seg->count);
  seg->scales.resize(seg->count);
  seg->errors.resize(seg->count);
  seg->code_sums.resize(seg->count);
  for (size_t i = done; i < seg->count; ++i) {
    const CachedVector& v = *pack.vectors[pack.packed[begin + i]];
    const float* src = v.data.get();
    float* dst = seg->lanes.data() + (i / kLanes) * dim * kLanes + i % kLanes;
    for (size_t k = 0; k < dim; ++k) dst[k * kLanes] = src[k];
    write_signs(src, dim, signs + i);
    seg->roots[i] = std::sqrt(v.norm2);
    // The coarse copy: codes of at most 127 in magnitude, and how far they are off.
    double largest = 0.0;
    for (size_t k = 0; k < dim; ++k) largest = std::max(largest, std::fabs(double{src[k]}));
    int8_t* codes = seg->codes.data() + (i / kLanes) * code_group + 2 * (i % kLanes);
    if (!(largest > 0.0) || !std::isfinite(largest)) continue;  // zero or not finite: no codes
    const double scale = largest / 127.0;
    const double inverse = 127.0 / largest;  // any codes do: their error is measured below
    double error = 0.0;
    int32_t sum = 0;
    for (size_t k = 0; k < dim; ++k) {
      const double code = std::clamp(std::nearbyint(double{src[k]} * inverse), -127.0, 127.0);
      error = std::max(error, std::fabs(double{src[k]} - scale * code));
      codes[(k / 2) * 2 * kLanes + k % 2] = static_cast<int8_t>(code);
      sum += static_cast<int32_t>(std::fabs(code));
    }
    seg->scales[i] = scale;
    // Rounded up past what the arithmetic above may have lost.
    seg->errors[i] = error * (1.0 + 1e-9) + largest * 1e-15;
    seg->code_sums[i] = sum;
  }
  return seg;
}

}  // namespace

template <class Entry>
std::unique_ptr<const VectorPack> build_pack(const std::vector<std::shared_ptr<const Entry>>& block,
                                             const VectorPack* base, bool scan_only) {
  auto pack = std::make_unique<VectorPack>();
  const size_t n = block.size();
  pack->vectors.reserve(n);
  std::map<size_t, size_t> lengths;
  for (size_t i = 0; i < n; ++i) {
    const CachedVector& v = vector_of(*block[i]);
    pack->vectors.push_back(&v);
    ++lengths[v.dim];
  }
  size_t count = 0;
  for (const auto& [length, seen] : lengths) {
    if (seen > count) {  // the shorter length on a tie
      pack->dim = length;
      count = seen;
    }
  }
  const size_t dim = pack->dim;
  pack->sign_bytes = (dim + 63) / 64 * 8;
  // Entries shared with the base: the same objects at the same positions.
  size_t shared = 0;
  if (base && base->dim == dim) {
    const size_t most = std::min(n, base->vectors.size());
    while (shared < most && pack->vectors[shared] == base->vectors[shared]) ++shared;
  }
  const size_t lent =
      shared > 0 ? static_cast<size_t>(std::lower_bound(base->packed.begin(), base->packed.end(),
                                                        static_cast<uint32_t>(shared)) -
                                       base->packed.begin())
                 : 0;
  pack->joined.resize(n);
  pack->term_masks.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (i < shared) {
      pack->joined[i] = base->joined[i];
      pack->term_masks[i] = base->term_masks[i];
    } else {
      extras_of(*block[i], pack->joined[i], pack->term_masks[i]);
    }
  }
  if (shared > 0) {
    pack->packed.assign(base->packed.begin(), base->packed.begin() + static_cast<std::ptrdiff_t>(lent));
    for (uint32_t pos : base->others) {
      if (pos < shared) pack->others.push_back(pos);
    }
  }
  for (size_t i = shared; i < n; ++i) {
    (dim != 0 && pack->vectors[i]->dim == dim ? pack->packed : pack->others)
        .push_back(static_cast<uint32_t>(i));
  }
  // A segment of lent vectors is the base's own; one the base holds in part starts from its copy.
  constexpr size_t kSeg = PackSegment::kVectors;
  const size_t rows = pack->sign_bytes * kSeg;
  pack->signs.assign((pack->packed.size() + kSeg - 1) / kSeg * rows, 0);
  for (size_t begin = 0; begin < pack->packed.size(); begin += kSeg) {
    const size_t end = std::min(pack->packed.size(), begin + kSeg);
    const size_t s = begin / kSeg;
    const PackSegment* from =
        lent > begin && s < base->segments.size() ? base->segments[s].get() : nullptr;
    if (from && (begin + from->count > lent || from->count > end - begin)) from = nullptr;
    uint8_t* signs = pack->signs.data() + s * rows;
    if (from && from->count == end - begin) {
      pack->segments.push_back(base->segments[s]);
      std::copy_n(base->segment_signs(s), rows, signs);
    } else {
      pack->segments.push_back(build_segment(*pack, begin, end, from,
                                             from ? base->segment_signs(s) : nullptr, signs,
                                             scan_only));
    }
  }
  return pack;
}

template std::unique_ptr<const VectorPack> build_pack<CachedFact>(
    const std::vector<std::shared_ptr<const CachedFact>>& block, const VectorPack* base,
    bool scan_only);
template std::unique_ptr<const VectorPack> build_pack<CachedEdge>(
    const std::vector<std::shared_ptr<const CachedEdge>>& block, const VectorPack* base,
    bool scan_only);

}  // namespace vector_internal

}  // namespace tarnwick::store

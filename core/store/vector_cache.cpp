#include "core/store/vector_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/patterns/tokenizer.hpp"
#include "core/store/facts.hpp"
#include "core/store/polarity.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vectors.hpp"

namespace tarnwick::store {

namespace {

constexpr std::string_view kFactColumns =
    "f.id, f.key, f.value, f.scope, f.source, f.confidence, f.created_at, f.updated_at";

int64_t id_of(const CachedFact& e) { return e.row.id; }
int64_t id_of(const CachedVector& e) { return e.id; }

// Blocks split past twice this many entries.
constexpr size_t kBlockEntries = 512;

double squared_norm(std::span<const float> v) {
  double n = 0.0;
  for (float x : v) {
    const double y = x;
    n += y * y;
  }
  return n;
}

}  // namespace

CachedVector::CachedVector(int64_t id_in, std::vector<float> values_in) : id(id_in) {
  auto owned = std::make_shared<const std::vector<float>>(std::move(values_in));
  dim = owned->size();
  data = std::shared_ptr<const float>(owned, owned->data());
  norm2 = squared_norm(values());
  tail2 = squared_norm(values().subspan(dim / 4));
}

CachedVector::CachedVector(int64_t id_in, std::shared_ptr<const float> data_in, size_t dim_in)
    : id(id_in),
      data(std::move(data_in)),
      dim(dim_in),
      norm2(squared_norm(values())),
      tail2(squared_norm(values().subspan(dim / 4))) {}

namespace {

constexpr size_t kLanes = 8;
// Elements ahead of the current one fetched early; a prefetch past a vector's end is harmless.
constexpr size_t kPrefetchAhead = 64;

// One dot product, summed in element order in 64-bit floats.
double dot_one(const float* q, size_t dim, const float* p) {
  double s = 0.0;
  for (size_t k = 0; k < dim; ++k) s += static_cast<double>(q[k]) * static_cast<double>(p[k]);
  return s;
}

// kLanes dot products at once. Every sum still adds its products (exact in 64 bits) in element
// order, so each result equals dot_one's; the lanes only share instructions and overlap in the
// pipeline. `qd` holds each query element twice, as 64-bit floats.
// Elements from `fetch_end` on are not fetched ahead (a scan of heads reads no further).
void dot_lanes(const double* qd, const float* q, size_t dim, const float* const* p, double* out,
               size_t fetch_end) {
  size_t k = 0;
#if defined(__SSE2__)
  __m128d acc[kLanes / 2];
  for (auto& a : acc) a = _mm_setzero_pd();
  for (; k + 4 <= dim; k += 4) {
    const __m128d q0 = _mm_loadu_pd(qd + 2 * k);
    const __m128d q1 = _mm_loadu_pd(qd + 2 * k + 2);
    const __m128d q2 = _mm_loadu_pd(qd + 2 * k + 4);
    const __m128d q3 = _mm_loadu_pd(qd + 2 * k + 6);
    const bool fetch = k + kPrefetchAhead < fetch_end;
    for (size_t j = 0; j < kLanes / 2; ++j) {
      if (fetch) {
        _mm_prefetch(reinterpret_cast<const char*>(p[2 * j] + k + kPrefetchAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p[2 * j + 1] + k + kPrefetchAhead),
                     _MM_HINT_T0);
      }
      const __m128 a = _mm_loadu_ps(p[2 * j] + k);
      const __m128 b = _mm_loadu_ps(p[2 * j + 1] + k);
      const __m128 lo = _mm_unpacklo_ps(a, b);  // a0 b0 a1 b1
      const __m128 hi = _mm_unpackhi_ps(a, b);  // a2 b2 a3 b3
      acc[j] = _mm_add_pd(acc[j], _mm_mul_pd(q0, _mm_cvtps_pd(lo)));
      acc[j] = _mm_add_pd(acc[j], _mm_mul_pd(q1, _mm_cvtps_pd(_mm_movehl_ps(lo, lo))));
      acc[j] = _mm_add_pd(acc[j], _mm_mul_pd(q2, _mm_cvtps_pd(hi)));
      acc[j] = _mm_add_pd(acc[j], _mm_mul_pd(q3, _mm_cvtps_pd(_mm_movehl_ps(hi, hi))));
    }
  }
  for (size_t j = 0; j < kLanes / 2; ++j) _mm_storeu_pd(out + 2 * j, acc[j]);
#else
  for (size_t l = 0; l < kLanes; ++l) out[l] = 0.0;
#endif
  for (; k < dim; ++k) {
    const double x = q[k];
    for (size_t l = 0; l < kLanes; ++l) out[l] += x * static_cast<double>(p[l][k]);
  }
}

}  // namespace

void score_vectors(std::span<const float> query, std::span<const CachedVector* const> vectors,
                   std::span<double> scores) {
  const size_t dim = query.size();
  const double na = squared_norm(query);
  const double root_a = std::sqrt(na);
  std::vector<double> qd(2 * dim);
  for (size_t k = 0; k < dim; ++k) qd[2 * k] = qd[2 * k + 1] = query[k];
  size_t batch[kLanes];
  const float* rows[kLanes];
  double dots[kLanes];
  size_t filled = 0;
  auto finish = [&](size_t count) {
    for (size_t l = 0; l < count; ++l) {
      scores[batch[l]] = dots[l] / (std::sqrt(vectors[batch[l]]->norm2) * root_a);
    }
  };
  for (size_t i = 0; i < vectors.size(); ++i) {
    const CachedVector* v = vectors[i];
    if (dim == 0 || v->dim != dim || na == 0.0 || v->norm2 == 0.0) {
      scores[i] = 0.0;
      continue;
    }
    batch[filled] = i;
    rows[filled++] = v->data.get();
    if (filled == kLanes) {
      dot_lanes(qd.data(), query.data(), dim, rows, dots, dim);
      finish(kLanes);
      filled = 0;
    }
  }
  for (size_t l = 0; l < filled; ++l) dots[l] = dot_one(query.data(), dim, rows[l]);
  finish(filled);
}

template <class Entry>
VectorSet<Entry>::VectorSet(std::vector<Ptr> sorted, bool scan_only)
    : size_(sorted.size()), scan_only_(scan_only) {
  for (size_t i = 0; i < sorted.size(); i += kBlockEntries) {
    const size_t end = std::min(sorted.size(), i + kBlockEntries);
    blocks_.push_back(std::make_shared<const Block>(
        std::make_move_iterator(sorted.begin() + static_cast<std::ptrdiff_t>(i)),
        std::make_move_iterator(sorted.begin() + static_cast<std::ptrdiff_t>(end))));
    packs_.push_back(std::make_shared<LazyPack>());
    firsts_.push_back(i);
  }
}

template <class Entry>
const typename VectorSet<Entry>::Ptr& VectorSet<Entry>::operator[](size_t i) const {
  static const Ptr kNone;
  if (i >= size_) return kNone;
  const size_t b =
      static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), i) - firsts_.begin()) -
      1;
  return (*blocks_[b])[i - firsts_[b]];
}

template <class Entry>
bool VectorSet<Entry>::contains(int64_t id) const {
  // The first block whose last entry is at or past the id.
  auto block = std::lower_bound(
      blocks_.begin(), blocks_.end(), id,
      [](const auto& b, int64_t want) { return id_of(*b->back()) < want; });
  if (block == blocks_.end()) return false;
  auto it = std::lower_bound((*block)->begin(), (*block)->end(), id,
                             [](const Ptr& e, int64_t want) { return id_of(*e) < want; });
  return it != (*block)->end() && id_of(**it) == id;
}

template <class Entry>
std::shared_ptr<const VectorSet<Entry>> VectorSet<Entry>::with(
    const std::vector<std::pair<int64_t, Ptr>>& changes) const {
  auto next = std::make_shared<VectorSet>();
  next->scan_only_ = scan_only_;
  next->blocks_.reserve(blocks_.size() + 1);
  next->packs_.reserve(blocks_.size() + 1);
  size_t c = 0;
  const auto apply = [&](Block& block, int64_t bound) {
    for (; c < changes.size() && changes[c].first <= bound; ++c) {
      const auto& [id, entry] = changes[c];
      auto it = std::lower_bound(block.begin(), block.end(), id,
                                 [](const Ptr& e, int64_t want) { return id_of(*e) < want; });
      const bool present = it != block.end() && id_of(**it) == id;
      if (entry && present) {
        *it = entry;
      } else if (entry) {
        block.insert(it, entry);
      } else if (present) {
        block.erase(it);
      }
    }
  };
  // `from`: the block this one was copied from, whose pack may lend its leading part.
  const auto keep = [&](Block block, size_t from) {
    // New entries mostly land at the end, so the last block is copied at nearly every change:
    // it splits as soon as it outgrows a block, others once they reach twice that.
    const size_t most = from + 1 >= blocks_.size() ? kBlockEntries : 2 * kBlockEntries;
    for (size_t i = 0; i < block.size(); i += kBlockEntries) {
      // Parts of an overgrown block; a block of ordinary size stays whole.
      const size_t end = block.size() - i <= most ? block.size() : i + kBlockEntries;
      next->blocks_.push_back(std::make_shared<const Block>(
          block.begin() + static_cast<std::ptrdiff_t>(i),
          block.begin() + static_cast<std::ptrdiff_t>(end)));
      next->firsts_.push_back(next->size_);
      next->size_ += end - i;
      auto lazy = std::make_shared<LazyPack>();
      if (i == 0 && from < blocks_.size()) {
        LazyPack& old = *packs_[from];
        if (old.ready.load(std::memory_order_acquire)) {
          lazy->base = packs_[from];
          lazy->base_block = blocks_[from];
        } else {
          // Not built yet (two changes between scans): lend from what it would have used.
          std::lock_guard lock(old.mu);
          lazy->base = old.base;
          lazy->base_block = old.base_block;
        }
      }
      next->packs_.push_back(std::move(lazy));
      if (end == block.size()) break;
    }
  };
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const bool last = b + 1 == blocks_.size();
    const int64_t bound =
        last ? std::numeric_limits<int64_t>::max() : id_of(*blocks_[b]->back());
    if (c >= changes.size() || changes[c].first > bound) {
      next->blocks_.push_back(blocks_[b]);
      next->packs_.push_back(packs_[b]);
      next->firsts_.push_back(next->size_);
      next->size_ += (last ? size_ : firsts_[b + 1]) - firsts_[b];
      continue;
    }
    Block copy = *blocks_[b];
    apply(copy, bound);
    if (!copy.empty()) keep(std::move(copy), b);
  }
  if (blocks_.empty()) {
    Block fresh;
    apply(fresh, std::numeric_limits<int64_t>::max());
    if (!fresh.empty()) keep(std::move(fresh), blocks_.size());
  }
  return next;
}

namespace {

const CachedVector& vector_of(const CachedFact& e) { return e.vector; }
const CachedVector& vector_of(const CachedEdge& e) { return e; }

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

// Builds the pack of `block`. `base`, the pack of the block it was copied from, lends the
// segments of the leading entries the two blocks share (a write appends to the last block).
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

// Eight dot products per group of a pack, each summed in element order in 64-bit floats. A
// product of two binary32 values is exact in 64 bits, so every sum equals dot_one's; the
// eight lanes only share instructions.
// `G` groups advance together, so that their sums do not wait on one another.
template <size_t G>
[[gnu::always_inline]] inline void dot_some_groups(const double* qd, size_t dim,
                                                   const float* lanes, double* out) {
  double acc[G][kLanes] = {};
  for (size_t k = 0; k < dim; ++k) {
    const double x = qd[k];
    for (size_t g = 0; g < G; ++g) {
      const float* p = lanes + g * dim * kLanes + k * kLanes;
      for (size_t l = 0; l < kLanes; ++l) acc[g][l] += x * static_cast<double>(p[l]);
    }
  }
  for (size_t g = 0; g < G; ++g) {
    for (size_t l = 0; l < kLanes; ++l) out[g * kLanes + l] = acc[g][l];
  }
}

[[gnu::always_inline]] inline void dot_groups_body(const double* qd, size_t dim,
                                                   const float* lanes, size_t groups,
                                                   double* out) {
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    dot_some_groups<4>(qd, dim, lanes + g * dim * kLanes, out + g * kLanes);
  }
  for (; g < groups; ++g) dot_some_groups<1>(qd, dim, lanes + g * dim * kLanes, out + g * kLanes);
}

void dot_groups_plain(const double* qd, size_t dim, const float* lanes, size_t groups,
                      double* out) {
  dot_groups_body(qd, dim, lanes, groups, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void dot_groups_avx2(const double* qd, size_t dim,
                                                     const float* lanes, size_t groups,
                                                     double* out) {
  dot_groups_body(qd, dim, lanes, groups, out);
}
#endif

void dot_groups(const double* qd, size_t dim, const float* lanes, size_t groups, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return dot_groups_avx2(qd, dim, lanes, groups, out);
#endif
  dot_groups_plain(qd, dim, lanes, groups, out);
}

// Exact integer dot products of the eight vectors of a group of codes with the query's codes,
// given per pair of elements as one word (the first code in the low half).
void code_dots_plain(const int32_t* pairs, size_t count, const int8_t* codes, int32_t* out) {
  for (size_t l = 0; l < kLanes; ++l) out[l] = 0;
  for (size_t p = 0; p < count; ++p) {
    const auto q0 = static_cast<int16_t>(static_cast<uint32_t>(pairs[p]) & 0xFFFFu);
    const auto q1 = static_cast<int16_t>(static_cast<uint32_t>(pairs[p]) >> 16);
    const int8_t* c = codes + p * 2 * kLanes;
    for (size_t l = 0; l < kLanes; ++l) out[l] += c[2 * l] * q0 + c[2 * l + 1] * q1;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void code_dots_avx2(const int32_t* pairs, size_t count,
                                                    const int8_t* codes, int32_t* out) {
  __m256i acc = _mm256_setzero_si256();
  for (size_t p = 0; p < count; ++p) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + p * 2 * kLanes));
    acc = _mm256_add_epi32(
        acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(c), _mm256_set1_epi32(pairs[p])));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), acc);
}
#endif

void code_dots(const int32_t* pairs, size_t count, const int8_t* codes, int32_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return code_dots_avx2(pairs, count, codes, out);
#endif
  code_dots_plain(pairs, count, codes, out);
}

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
                      double threshold, size_t sign_bytes, SignFilter& filter) {
  // At or above the threshold, the agreeing share is at least threshold² (less a margin far
  // above the rounding of the shares), so the disagreeing share is at most `allowed`.
  const double allowed = 1.0 - threshold * threshold * (1.0 - 1e-4);
  if (!(allowed >= 1e-3)) return false;
  const double scale = SignFilter::kLimit / allowed * (1.0 - 1e-9);
  const size_t dim = query.size();
  filter.tables.assign(sign_bytes * 64, 0);
  std::vector<double> mass(sign_bytes, 0.0);
  for (size_t j = 0; j < sign_bytes; ++j) {
    for (size_t half = 0; half < 2; ++half) {
      // The share of each set of the four elements, and the query's own sign bits.
      double share[16];
      share[0] = 0.0;
      unsigned signs = 0;
      for (unsigned b = 0; b < 4; ++b) {
        const size_t k = 8 * j + 4 * half + b;
        if (k < dim && query[k] > 0.0f) signs |= 1u << b;
      }
      for (unsigned m = 1; m < 16; ++m) {
        const size_t k = 8 * j + 4 * half + static_cast<size_t>(std::countr_zero(m));
        share[m] = share[m & (m - 1)] + (k < dim ? shares[k] : 0.0);
      }
      uint8_t* table = filter.tables.data() + j * 64 + half * 32;
      for (unsigned pattern = 0; pattern < 16; ++pattern) {
        // The elements whose signs differ from the vector's pattern.
        const double units = std::min(255.0, std::floor(share[pattern ^ signs] * scale));
        table[pattern] = table[16 + pattern] = static_cast<uint8_t>(units);
      }
      mass[j] += share[15];
    }
  }
  filter.order.resize(sign_bytes);
  for (size_t j = 0; j < sign_bytes; ++j) filter.order[j] = static_cast<uint32_t>(j);
  std::stable_sort(filter.order.begin(), filter.order.end(),
                   [&](uint32_t a, uint32_t b) { return mass[a] > mass[b]; });
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The lanes of `live` the filter keeps; byte positions in the filter's order, stopping once
// every live lane is past the limit.
// `next`, the signs of the segment scanned after this one (or null), is fetched meanwhile:
// the rows are read out of order, which the hardware does not foresee.
__attribute__((target("avx2"))) uint64_t sign_filter_avx2(const uint8_t* signs,
                                                          const uint8_t* next,
                                                          const SignFilter& filter,
                                                          uint64_t live) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i over = _mm256_set1_epi8(static_cast<char>(SignFilter::kLimit + 1));
  __m256i a0 = _mm256_setzero_si256();
  __m256i a1 = _mm256_setzero_si256();
  uint64_t past = 0;
  const size_t rows = filter.order.size();
  for (size_t r = 0; r < rows; ++r) {
    const size_t j = filter.order[r];
    if (next) _mm_prefetch(reinterpret_cast<const char*>(next + j * 64), _MM_HINT_T0);
    const uint8_t* t = filter.tables.data() + j * 64;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 32));
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(signs + j * 64));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(signs + j * 64 + 32));
    a0 = _mm256_adds_epu8(a0, _mm256_shuffle_epi8(lo, _mm256_and_si256(v0, nibble)));
    a1 = _mm256_adds_epu8(a1, _mm256_shuffle_epi8(lo, _mm256_and_si256(v1, nibble)));
    a0 = _mm256_adds_epu8(
        a0, _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v0, 4), nibble)));
    a1 = _mm256_adds_epu8(
        a1, _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v1, 4), nibble)));
    if (r % 4 == 3 || r + 1 == rows) {
      const auto m0 = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a0, over), a0)));
      const auto m1 = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a1, over), a1)));
      past = m0 | (uint64_t{m1} << 32);
      if ((past & live) == live) break;
    }
  }
  return live & ~past;
}
#endif

std::atomic<ScanWidth> scan_width_limit{ScanWidth::kAvx2};

ScanWidth scan_width() {
  const ScanWidth limit = scan_width_limit.load(std::memory_order_relaxed);
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && limit >= ScanWidth::kAvx2) return ScanWidth::kAvx2;
#endif
  (void)limit;
  return ScanWidth::kPlain;
}

// The lanes of `live` (of a segment's sign layout) that may reach the threshold.
uint64_t sign_filter(ScanWidth width, const uint8_t* signs, const uint8_t* next,
                     const SignFilter& filter, uint64_t live) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (width == ScanWidth::kAvx2) return sign_filter_avx2(signs, next, filter, live);
#endif
  (void)width;
  (void)signs;
  (void)next;
  (void)filter;
  return live;  // every lane goes on to the finer test
}

}  // namespace

void limit_scan_width(ScanWidth widest) {
  scan_width_limit.store(widest, std::memory_order_relaxed);
}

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

template <class Entry>
const VectorPack* VectorSet<Entry>::built_pack(size_t block) const {
  if (block >= packs_.size()) return nullptr;
  const LazyPack& lazy = *packs_[block];
  return lazy.ready.load(std::memory_order_acquire) ? lazy.pack.get() : nullptr;
}

template <class Entry>
const VectorPack& VectorSet<Entry>::pack(size_t block) const {
  LazyPack& lazy = *packs_[block];
  if (lazy.ready.load(std::memory_order_acquire)) return *lazy.pack;
  std::call_once(lazy.once, [&] {
    std::shared_ptr<LazyPack> base;
    std::shared_ptr<const Block> base_block;
    {
      std::lock_guard lock(lazy.mu);
      base = std::move(lazy.base);
      base_block = std::move(lazy.base_block);
    }
    lazy.pack = build_pack(*blocks_[block], base ? base->pack.get() : nullptr, scan_only_);
    lazy.ready.store(true, std::memory_order_release);
  });
  return *lazy.pack;
}

// Scans of sets this large spread their blocks over a few threads; below it one thread
// finishes sooner than it takes to start others.
constexpr size_t kParallelEntries = 32768;
// A threshold scan reads a few bytes of each vector (one bit per element); below this many
// vectors and this many bytes of signs, one thread is as quick.
constexpr size_t kParallelSignEntries = 262144;
constexpr size_t kParallelSignBytes = size_t{8} << 20;
constexpr unsigned kScanThreads = 4;

template <class Entry>
template <class Fn>
void VectorSet<Entry>::scan_blocks(bool spread, const Fn& fn) const {
  const auto run = [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) fn(b, firsts_[b], pack(b));
  };
  const size_t count = blocks_.size();
  const size_t threads =
      !spread || size_ < kParallelEntries ? 1
                               : std::min<size_t>({count, kScanThreads,
                                                   std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) return run(0, count);
  const size_t per = (count + threads - 1) / threads;
  std::vector<std::thread> helpers;
  for (size_t begin = per; begin < count; begin += per) {
    const size_t end = std::min(count, begin + per);
    try {
      helpers.emplace_back(run, begin, end);
    } catch (const std::system_error&) {
      run(begin, end);  // no thread to be had: this one does it
    }
  }
  run(0, std::min(count, per));
  for (auto& t : helpers) t.join();
}

template <class Entry>
std::vector<double> VectorSet<Entry>::score_all(std::span<const float> query) const {
  std::vector<double> scores(size_, 0.0);
  const size_t dim = query.size();
  const double na = squared_norm(query);
  if (dim == 0 || na == 0.0) return scores;
  const double root_a = std::sqrt(na);
  if (scan_only_) {  // no lanes: each vector alone
    size_t i = 0;
    for (const Ptr& entry : *this) {
      const CachedVector& v = vector_of(*entry);
      if (v.dim == dim && v.norm2 != 0.0) {
        scores[i] = dot_one(query.data(), dim, v.data.get()) / (std::sqrt(v.norm2) * root_a);
      }
      ++i;
    }
    return scores;
  }
  const std::vector<double> qd(query.begin(), query.end());
  scan_blocks(true, [&](size_t, size_t first, const VectorPack& pack) {
    thread_local std::vector<double> dots;
    double* out = scores.data() + first;
    for (uint32_t pos : pack.others) {
      const CachedVector* v = pack.vectors[pos];
      if (v->dim != dim || v->norm2 == 0.0) continue;  // stays 0
      out[pos] = dot_one(query.data(), dim, v->data.get()) / (std::sqrt(v->norm2) * root_a);
    }
    if (pack.dim != dim || pack.packed.empty()) return;
    dots.resize(PackSegment::kVectors);
    const uint32_t* packed = pack.packed.data();
    for (const auto& seg : pack.segments) {
      dot_groups(qd.data(), dim, seg->lanes.data(), (seg->count + kLanes - 1) / kLanes,
                 dots.data());
      for (size_t i = 0; i < seg->count; ++i) {
        if (seg->roots[i] == 0.0) continue;
        out[packed[i]] = dots[i] / (seg->roots[i] * root_a);
      }
      packed += seg->count;
    }
  });
  return scores;
}

template <class Entry>
bool VectorSet<Entry>::cosine_bounds(std::span<const float> query, std::span<double> lo,
                                     std::span<double> hi) const {
  if (lo.size() < size_ || hi.size() < size_ || scan_only_) return false;
  const size_t dim = query.size();
  const double na = squared_norm(query);
  if (!std::isfinite(na)) return false;
  if (dim == 0 || na == 0.0) {  // every cosine is 0
    std::fill_n(lo.begin(), size_, 0.0);
    std::fill_n(hi.begin(), size_, 0.0);
    return true;
  }
  const double root_a = std::sqrt(na);
  // Query codes as large as the 32-bit sums allow: each pair adds at most 2 × 127 × limit.
  const double limit =
      std::min(32767.0, std::floor(2147483647.0 / (127.0 * static_cast<double>(dim + 1))));
  if (limit < 127.0) return false;
  double largest = 0.0;
  for (float x : query) largest = std::max(largest, std::fabs(double{x}));
  const double q_scale = largest / limit;
  std::vector<int32_t> pairs((dim + 1) / 2, 0);
  double q_error = 0.0;
  double q_sum = 0.0;
  for (size_t k = 0; k < dim; ++k) {
    const double code = std::clamp(std::nearbyint(double{query[k]} / q_scale), -limit, limit);
    q_error = std::max(q_error, std::fabs(double{query[k]} - q_scale * code));
    q_sum += std::fabs(code);
    const auto bits = static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(code)));
    pairs[k / 2] = static_cast<int32_t>(static_cast<uint32_t>(pairs[k / 2]) |
                                        (k % 2 ? bits << 16 : bits));
  }
  q_error = q_error * (1.0 + 1e-9) + largest * 1e-15;
  const double d = static_cast<double>(dim);
  std::atomic<bool> finite{true};
  scan_blocks(true, [&](size_t, size_t first, const VectorPack& pack) {
    double* l = lo.data() + first;
    double* h = hi.data() + first;
    std::fill_n(l, pack.vectors.size(), 0.0);  // what a full scan leaves unscored stays 0
    std::fill_n(h, pack.vectors.size(), 0.0);
    for (uint32_t pos : pack.others) {
      const CachedVector* v = pack.vectors[pos];
      if (v->dim != dim || v->norm2 == 0.0) continue;
      const double cosine =
          dot_one(query.data(), dim, v->data.get()) / (std::sqrt(v->norm2) * root_a);
      if (!std::isfinite(cosine)) finite = false;
      l[pos] = h[pos] = cosine;
    }
    if (pack.dim != dim || pack.packed.empty()) return;
    const size_t code_group = (dim + 1) / 2 * 2 * kLanes;
    const uint32_t* packed = pack.packed.data();
    int32_t dots[kLanes];
    for (const auto& seg : pack.segments) {
      for (size_t g = 0; g * kLanes < seg->count; ++g) {
        code_dots(pairs.data(), pairs.size(), seg->codes.data() + g * code_group, dots);
        for (size_t lane = 0; lane < kLanes && g * kLanes + lane < seg->count; ++lane) {
          const size_t i = g * kLanes + lane;
          const double root = seg->roots[i];
          if (root == 0.0) continue;  // a zero vector's cosine is 0
          if (!std::isfinite(root)) {
            finite = false;
            continue;
          }
          const double scale = seg->scales[i];
          const double error = seg->errors[i];
          // |q·v - q_scale·scale·dots| is at most the sum of the three error terms; the
          // margin covers the rounding of that sum and of the exact scan's own sum.
          const double near = q_scale * scale * static_cast<double>(dots[lane]);
          const double denominator = root * root_a;
          const double slack = q_scale * error * q_sum +
                               scale * q_error * static_cast<double>(seg->code_sums[i]) +
                               d * q_error * error + 1e-10 * denominator;
          // A product with the rounded reciprocal is off by far less than the added 1e-12
          // wherever the bounds are narrow enough to matter.
          const double inverse = 1.0 / denominator;
          l[packed[i]] = (near - slack) * inverse - 1e-12;
          h[packed[i]] = (near + slack) * inverse + 1e-12;
        }
      }
      packed += seg->count;
    }
  });
  return finite.load();
}

template <class Entry>
double VectorSet<Entry>::cosine_at(size_t position, std::span<const float> query) const {
  const Ptr& entry = (*this)[position];
  if (!entry) return 0.0;
  const CachedVector& v = vector_of(*entry);
  const size_t dim = query.size();
  const double na = squared_norm(query);
  if (dim == 0 || na == 0.0 || v.dim != dim || v.norm2 == 0.0) return 0.0;
  return dot_one(query.data(), dim, v.data.get()) / (std::sqrt(v.norm2) * std::sqrt(na));
}

template <class Entry>
std::vector<std::pair<size_t, double>> VectorSet<Entry>::at_least(std::span<const float> query,
                                                                  double threshold) const {
  std::vector<std::pair<size_t, double>> out;
  const size_t dim = query.size();
  const double na = squared_norm(query);
  if (dim == 0 || na == 0.0) return out;  // every cosine is 0
  if (!std::isfinite(na) || !(threshold >= 1e-3)) {
    // No bound worth its rounding: every cosine, then the threshold.
    const auto scores = score_all(query);
    for (size_t i = 0; i < scores.size(); ++i) {
      if (scores[i] >= threshold) out.emplace_back(i, scores[i]);
    }
    return out;
  }
  const double root_a = std::sqrt(na);
  // Where the signs of two elements differ their product is at most 0, so by Cauchy–Schwarz
  // a cosine is at most the square root of the query's share of its squared norm on the
  // elements whose signs agree. A coarse filter rules out most vectors 64 at a time; for the
  // rest, per byte of sign bits, a table holds that share for each of the 256 patterns of
  // agreement.
  const size_t words = (dim + 63) / 64;
  std::vector<uint8_t> query_bytes(words * 8, 0);
  std::vector<double> shares(dim);
  for (size_t k = 0; k < dim; ++k) {
    if (query[k] > 0.0f) query_bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    const double x = query[k];
    shares[k] = x * x / na;
  }
  // Shares in units of 1/65535, rounded up, so that a sum of them never falls below the share
  // it stands for.
  constexpr double kUnit = 65535.0;
  std::vector<uint16_t> tables;
  // rest[w]: the whole share of the words after w (an upper bound, as the table entries are).
  std::vector<uint64_t> rest;
  const auto build_tables = [&] {
    tables.assign(words * 8 * 256, 0);
    for (size_t j = 0; j < words * 8; ++j) {
      double share[256];
      share[0] = 0.0;
      for (unsigned m = 1; m < 256; ++m) {
        const size_t k = 8 * j + static_cast<size_t>(std::countr_zero(m));
        share[m] = share[m & (m - 1)] + (k < dim ? shares[k] : 0.0);
        tables[j * 256 + m] =
            static_cast<uint16_t>(std::min(kUnit, std::ceil(share[m] * kUnit)));
      }
    }
    rest.assign(words, 0);
    for (size_t w = words; w-- > 1;) {
      uint64_t word = 0;
      for (size_t j = 0; j < 8; ++j) word += tables[(w * 8 + j) * 256 + 255];
      rest[w - 1] = rest[w] + word;
    }
  };
  // Far below the rounding of the cosine and of the shares.
  const uint64_t cut =
      static_cast<uint64_t>(std::floor(threshold * threshold * (1.0 - 1e-4) * kUnit));
  SignFilter filter;
  const ScanWidth width = scan_width();
  const bool filtered = width != ScanWidth::kPlain &&
                        make_sign_filter(query, shares, threshold, words * 8, filter);
  // Vectors past the coarse filter go straight to their cosine until the tables would cost
  // less than the cosines they may save.
  std::atomic<int64_t> direct{filtered ? 256 : 0};
  std::once_flag tables_once;
  std::vector<std::vector<std::pair<size_t, double>>> found(blocks_.size());
  const bool spread =
      size_ >= kParallelSignEntries || size_ * words * 8 >= kParallelSignBytes;
  scan_blocks(spread, [&](size_t b, size_t first, const VectorPack& pack) {
    auto& hits = found[b];
    for (uint32_t pos : pack.others) {
      const CachedVector* v = pack.vectors[pos];
      if (v->dim != dim || v->norm2 == 0.0) continue;
      const double cosine =
          dot_one(query.data(), dim, v->data.get()) / (std::sqrt(v->norm2) * root_a);
      if (cosine >= threshold) hits.emplace_back(first + pos, cosine);
    }
    if (pack.dim != dim) return std::sort(hits.begin(), hits.end());
    const uint32_t* packed = pack.packed.data();
    const size_t segments = pack.segments.size();
    for (size_t s = 0; s < segments; ++s) {
      // Every segment is full but the last.
      constexpr size_t kSeg = PackSegment::kVectors;
      const size_t count = s + 1 < segments ? kSeg : pack.packed.size() - s * kSeg;
      uint64_t live = count == kSeg ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
      if (filtered) {
        // The signs scanned next: this block's next segment, or the next block's first one
        // once its layout is built (blocks are apart in memory, so nothing else fetches it).
        const uint8_t* next = nullptr;
        if (s + 1 < segments) {
          next = pack.segment_signs(s + 1);
        } else if (const VectorPack* after = built_pack(b + 1);
                   after != nullptr && after->dim == dim && !after->segments.empty()) {
          next = after->segment_signs(0);
        }
        live = sign_filter(width, pack.segment_signs(s), next, filter, live);
      }
      const PackSegment* seg = live != 0 ? pack.segments[s].get() : nullptr;
      for (; live != 0; live &= live - 1) {
        const auto i = static_cast<size_t>(std::countr_zero(live));
        const double root = seg->roots[i];
        // A zero vector's cosine is 0; a vector holding NaN or infinity has a NaN cosine.
        if (root == 0.0 || !std::isfinite(root)) continue;
        const uint8_t* signs = pack.segment_signs(s) + i;
        uint64_t sum = 0;
        size_t w = 0;
        if (direct.fetch_sub(1, std::memory_order_relaxed) > 0) {
          w = words;
        } else {
          std::call_once(tables_once, build_tables);
        }
        for (; w < words; ++w) {
          const uint16_t* t = tables.data() + w * 8 * 256;
          const uint8_t* q = query_bytes.data() + w * 8;
          const uint8_t* v = signs + w * 8 * PackSegment::kVectors;
          constexpr size_t kStride = PackSegment::kVectors;
          const auto agree = [&](size_t j) {
            return static_cast<uint8_t>(~(q[j] ^ v[j * kStride]));
          };
          sum += (t[agree(0)] + t[256 + agree(1)]) + (t[512 + agree(2)] + t[768 + agree(3)]) +
                 (t[1024 + agree(4)] + t[1280 + agree(5)]) +
                 (t[1536 + agree(6)] + t[1792 + agree(7)]);
          // Even if every later sign agreed, the share stays below the cut.
          if (sum + rest[w] < cut) break;
        }
        if (w < words) continue;
        const uint32_t pos = packed[i];
        const double cosine =
            dot_one(query.data(), dim, pack.vectors[pos]->data.get()) / (root * root_a);
        if (cosine >= threshold) hits.emplace_back(first + pos, cosine);
      }
      packed += count;
    }
    std::sort(hits.begin(), hits.end());
  });
  for (auto& hits : found) out.insert(out.end(), hits.begin(), hits.end());
  return out;
}

template class VectorSet<CachedFact>;
template class VectorSet<CachedEdge>;

namespace {

// Every change to a fact, an edge, a chunk vector or their rows leaves the id in this log
// (kind 0: fact, kind 1: edge, both in `id`; kind 2: chunk, in `chunk`), whoever writes;
// caches follow the log from their cursor.
constexpr std::string_view kLogSchema =
    "CREATE TABLE IF NOT EXISTS vector_cache_log (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  kind INTEGER NOT NULL,\n"
    "  id INTEGER NOT NULL DEFAULT 0,\n"
    "  chunk TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS vector_cache_meta (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  value INTEGER NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_insert AFTER INSERT ON agent_facts\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_update AFTER UPDATE ON agent_facts\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 0, NEW.id WHERE NEW.id IS NOT OLD.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_delete AFTER DELETE ON agent_facts\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_vector_insert\n"
    "  AFTER INSERT ON agent_facts_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, NEW.fact_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_vector_update\n"
    "  AFTER UPDATE ON agent_facts_embeddings\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.fact_id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 0, NEW.fact_id\n"
    "    WHERE NEW.fact_id IS NOT OLD.fact_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_fact_vector_delete\n"
    "  AFTER DELETE ON agent_facts_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (0, OLD.fact_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_insert AFTER INSERT ON causal_edges\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_update\n"
    "  AFTER UPDATE OF id, from_id, to_id, task_tag, valid_to ON causal_edges\n"
    "  WHEN OLD.id IS NOT NEW.id OR OLD.from_id IS NOT NEW.from_id OR OLD.to_id IS NOT NEW.to_id\n"
    "    OR OLD.task_tag IS NOT NEW.task_tag OR OLD.valid_to IS NOT NEW.valid_to\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 1, NEW.id WHERE NEW.id IS NOT OLD.id;\n"
    "END;\n"
    // The edge copies keep whether an outcome counts as negative.
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_polarity_update\n"
    "  AFTER UPDATE OF outcome_polarity ON causal_edges\n"
    "  WHEN OLD.outcome_polarity IS NOT NEW.outcome_polarity\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_delete AFTER DELETE ON causal_edges\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_vector_insert AFTER INSERT ON edge_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, NEW.edge_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_vector_update AFTER UPDATE ON edge_embeddings\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.edge_id);\n"
    "  INSERT INTO vector_cache_log (kind, id) SELECT 1, NEW.edge_id\n"
    "    WHERE NEW.edge_id IS NOT OLD.edge_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_edge_vector_delete AFTER DELETE ON edge_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, id) VALUES (1, OLD.edge_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_vector_insert\n"
    "  AFTER INSERT ON chunk_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, NEW.chunk_id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_vector_update\n"
    "  AFTER UPDATE ON chunk_embeddings\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.chunk_id);\n"
    "  INSERT INTO vector_cache_log (kind, chunk) SELECT 2, NEW.chunk_id\n"
    "    WHERE NEW.chunk_id IS NOT OLD.chunk_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_vector_delete\n"
    "  AFTER DELETE ON chunk_embeddings\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.chunk_id); END;\n"
    // A chunk row matters only while a vector names it (one key lookup per new chunk).
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_insert AFTER INSERT ON chunks\n"
    "  WHEN EXISTS (SELECT 1 FROM chunk_embeddings WHERE chunk_id = NEW.id)\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_update AFTER UPDATE OF id ON chunks\n"
    "  WHEN OLD.id IS NOT NEW.id\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.id);\n"
    "  INSERT INTO vector_cache_log (kind, chunk) VALUES (2, NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_cache_chunk_delete AFTER DELETE ON chunks\n"
    "BEGIN INSERT INTO vector_cache_log (kind, chunk) VALUES (2, OLD.id); END;\n"
    // Writers bound the log themselves, so it stays small in a store whose caches are no longer
    // read (embeddings switched off, a process that only writes): every 4096th entry drops what
    // lies more than 200,000 entries behind it and records how far the log was cut.
    "CREATE TRIGGER IF NOT EXISTS vector_cache_log_trim AFTER INSERT ON vector_cache_log\n"
    "  WHEN NEW.seq % 4096 = 0\n"
    "BEGIN\n"
    "  INSERT INTO vector_cache_meta (name, value) VALUES ('pruned', NEW.seq - 200000)\n"
    "    ON CONFLICT(name) DO UPDATE SET value = MAX(value, excluded.value);\n"
    "  DELETE FROM vector_cache_log WHERE seq <= NEW.seq - 200000;\n"
    "END;\n";
constexpr int64_t kLogObjects = 22;  // two tables and twenty triggers
constexpr int64_t kFactKind = 0;
constexpr int64_t kEdgeKind = 1;
constexpr int64_t kChunkKind = 2;

// Log entries kept behind the newest; a cache further behind loads its copies again.
constexpr int64_t kLogKeep = 100000;
// Past this many changed rows at once (and a quarter of the copies), loading is cheaper.
constexpr size_t kMaxPatched = 4096;

Result<int64_t> single_int(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row || stmt->is_null(0)) return int64_t{0};
  return stmt->get_int64(0);
}

// Creates the log when any part is missing; false when it cannot (a read-only file).
bool ensure_log(Connection& conn) {
  auto present = single_int(
      conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('vector_cache_log', "
      "'vector_cache_meta', 'vector_cache_fact_insert', 'vector_cache_fact_update', "
      "'vector_cache_fact_delete', 'vector_cache_fact_vector_insert', "
      "'vector_cache_fact_vector_update', 'vector_cache_fact_vector_delete', "
      "'vector_cache_edge_insert', 'vector_cache_edge_update', 'vector_cache_edge_delete', "
      "'vector_cache_edge_polarity_update', "
      "'vector_cache_edge_vector_insert', 'vector_cache_edge_vector_update', "
      "'vector_cache_edge_vector_delete', 'vector_cache_chunk_vector_insert', "
      "'vector_cache_chunk_vector_update', 'vector_cache_chunk_vector_delete', "
      "'vector_cache_chunk_insert', 'vector_cache_chunk_update', 'vector_cache_chunk_delete', "
      "'vector_cache_log_trim')");
  if (!present.ok()) return false;
  if (*present == kLogObjects) return true;
  auto tx = Transaction::begin_immediate(conn);
  if (!tx.ok() || !conn.exec(kLogSchema).ok()) return false;
  return tx->commit().ok();
}

// Trims the log once it runs far past the newest entry; best effort.
void maybe_prune(Connection& conn, int64_t head) {
  auto pruned = single_int(conn, "SELECT value FROM vector_cache_meta WHERE name = 'pruned'");
  if (!pruned.ok() || head - *pruned <= 2 * kLogKeep) return;
  auto tx = Transaction::begin_immediate(conn);
  if (!tx.ok()) return;
  const int64_t through = head - kLogKeep;
  auto mark = conn.prepare(
      "INSERT INTO vector_cache_meta (name, value) VALUES ('pruned', ?1) "
      "ON CONFLICT(name) DO UPDATE SET value = MAX(value, excluded.value)");
  if (!mark.ok() || !(*mark)->bind(1, through).run().ok()) return;
  auto drop = conn.prepare("DELETE FROM vector_cache_log WHERE seq <= ?1");
  if (!drop.ok() || !(*drop)->bind(1, through).run().ok()) return;
  (void)tx->commit();
}

const std::string& fact_row_sql() {
  static const std::string s = std::string("SELECT ") + std::string(kFactColumns) +
                               ", e.vector FROM agent_facts f JOIN agent_facts_embeddings e "
                               "ON e.fact_id = f.id WHERE f.valid_to IS NULL";
  return s;
}

const std::string& edge_row_sql() {
  static const std::string s =
      "SELECT e.edge_id, e.vector, ce.task_tag, cf.id IS NOT NULL AND ct.id IS NOT NULL, "
      "cf.text, ct.text, ce.outcome_polarity FROM edge_embeddings e "
      "JOIN causal_edges ce ON ce.id = e.edge_id "
      "LEFT JOIN chunks cf ON cf.id = ce.from_id LEFT JOIN chunks ct ON ct.id = ce.to_id "
      "WHERE ce.valid_to IS NULL";
  return s;
}

std::string text_or_empty(const Statement& stmt, int i) {
  return stmt.column_type(i) == SQLITE_NULL ? std::string() : std::string(stmt.text_view_at(i));
}

// Fills the edge fields the searches read (everything but the vector) from an edge_row_sql row.
Status read_edge_extras(const Statement& stmt, CachedEdge& edge) {
  TW_ASSIGN_OR_RETURN(edge.task_tag, stmt.get_opt_text(2));
  edge.joined = stmt.int64_at(3) != 0;
  TW_ASSIGN_OR_RETURN(auto polarity, stmt.get_opt_text(6));
  edge.negative = counts_as_negative(polarity, text_or_empty(stmt, 5));
  if (!edge.joined) return ok_status();
  auto terms = tokenizer::entity_terms(text_or_empty(stmt, 4));
  auto more = tokenizer::entity_terms(text_or_empty(stmt, 5));
  terms.insert(terms.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  edge.terms = std::move(terms);
  return ok_status();
}

}  // namespace

std::vector<std::pair<size_t, double>> vectors_at_least(
    std::span<const float> query, std::span<const CachedVector* const> vectors, double threshold) {
  std::vector<std::pair<size_t, double>> out;
  const size_t dim = query.size();
  const double na = squared_norm(query);
  if (dim == 0 || na == 0.0) return out;  // every cosine is 0
  const double root_a = std::sqrt(na);
  const size_t head = dim / 4;
  const double root_tail_a = std::sqrt(squared_norm(query.subspan(head)));
  // Far more than the rounding of these sums can move a cosine.
  const double margin = 1e-9;
  std::vector<double> qd(2 * dim);
  for (size_t k = 0; k < dim; ++k) qd[2 * k] = qd[2 * k + 1] = query[k];
  size_t batch[kLanes];
  const float* rows[kLanes];
  double heads[kLanes];
  size_t filled = 0;
  // The head sums are the first terms of the element-order sum, so finishing one from `head`
  // gives dot_one's exact value.
  auto finish = [&](size_t count) {
    for (size_t l = 0; l < count; ++l) {
      const CachedVector* v = vectors[batch[l]];
      const double denominator = std::sqrt(v->norm2) * root_a;
      const double bound = (heads[l] + root_tail_a * std::sqrt(v->tail2)) / denominator;
      if (bound < threshold - margin) continue;  // a NaN bound is not ruled out
      double dot = heads[l];
      for (size_t k = head; k < dim; ++k) {
        dot += static_cast<double>(query[k]) * static_cast<double>(rows[l][k]);
      }
      const double cosine = dot / denominator;
      if (cosine >= threshold) out.emplace_back(batch[l], cosine);
    }
  };
  for (size_t i = 0; i < vectors.size(); ++i) {
#if defined(__SSE2__)
    // Only the heads are read, a little of each vector: fetch the ones a batch ahead early.
    if (i + 2 * kLanes < vectors.size()) {
      _mm_prefetch(reinterpret_cast<const char*>(vectors[i + 2 * kLanes]), _MM_HINT_T0);
    }
    if (i + kLanes < vectors.size()) {
      const char* ahead = reinterpret_cast<const char*>(vectors[i + kLanes]->data.get());
      for (size_t b = 0; b < head * sizeof(float); b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
    }
#endif
    const CachedVector* v = vectors[i];
    if (v->dim != dim || v->norm2 == 0.0) continue;  // cosine 0, below any threshold
    batch[filled] = i;
    rows[filled++] = v->data.get();
    if (filled == kLanes) {
      dot_lanes(qd.data(), query.data(), head, rows, heads, head);
      finish(kLanes);
      filled = 0;
    }
  }
  for (size_t l = 0; l < filled; ++l) heads[l] = dot_one(query.data(), head, rows[l]);
  finish(filled);
  return out;
}

std::shared_ptr<VectorCache> VectorCache::of(const CausalStore& store) {
  // The cache holds the pool weakly, so it goes with the store's last handle.
  return store.pool->companion<VectorCache>(
      [&] { return std::make_shared<VectorCache>(std::weak_ptr<ConnPool>(store.pool)); });
}

Result<int64_t> VectorCache::data_version() {
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare("PRAGMA data_version"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return db_error("data_version returned no row");
  return stmt->get_int64(0);
}

Result<int64_t> VectorCache::log_head(Connection& conn) {
  if (!logged_) return int64_t{0};
  return single_int(conn, "SELECT MAX(seq) FROM vector_cache_log");
}

void VectorCache::drop_copies() {
  facts_.reset();
  drop_edges();
  chunks_.reset();
}

Result<bool> VectorCache::in_step() {
  if (!conn_) {
    auto pool = pool_.lock();
    if (!pool) return db_error("the store is closed");
    TW_ASSIGN_OR_RETURN(conn_, open_connection(*pool));
    // Every commit elsewhere empties this connection's page cache before its next read, and
    // emptying costs in proportion to the most pages it ever held. Its reads are one pass over
    // the rows at a load and a few rows at a catch-up, which a small cache serves as well.
    (void)conn_->exec("PRAGMA cache_size=-512");
    // For the same reason it reads without the memory map: after a commit elsewhere a mapped
    // connection unmaps the whole file and faults each page in again, which costs more than
    // reading the few pages of a catch-up.
    (void)conn_->exec("PRAGMA mmap_size=0");
    logged_ = ensure_log(*conn_);
    schema_ = single_int(*conn_, "PRAGMA schema_version").value_or(-1);
    auto version = data_version();
    if (!version.ok()) {
      conn_.reset();
      return std::move(version).error();
    }
    version_ = *version;
    drop_copies();
    return false;
  }
  auto version = data_version();
  if (!version.ok()) {
    conn_.reset();
    drop_copies();
    return std::move(version).error();
  }
  if (*version == version_) return true;
  version_ = *version;
  // A schema change may have dropped the triggers (a rebuilt table loses its own).
  auto schema = single_int(*conn_, "PRAGMA schema_version");
  if (!schema.ok() || *schema != schema_) {
    logged_ = ensure_log(*conn_);
    schema_ = single_int(*conn_, "PRAGMA schema_version").value_or(-1);
    drop_copies();
    return false;
  }
  auto caught = catch_up();
  if (caught.ok() && *caught) return true;
  drop_copies();
  return false;
}

Result<bool> VectorCache::catch_up() {
  if (!logged_) return false;
  if (!facts_ && !edges_ && !chunks_) return true;
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(
      int64_t pruned,
      single_int(*conn_, "SELECT value FROM vector_cache_meta WHERE name = 'pruned'"));
  int64_t from = std::numeric_limits<int64_t>::max();
  if (facts_) from = std::min(from, fact_cursor_);
  if (edges_) from = std::min(from, edge_cursor_);
  if (chunks_) from = std::min(from, chunk_cursor_);
  if (from < pruned) return false;
  TW_ASSIGN_OR_RETURN(auto log, conn_->prepare("SELECT seq, kind, id, chunk FROM vector_cache_log "
                                               "WHERE seq > ?1 ORDER BY seq"));
  log->bind(1, from);
  std::map<int64_t, bool> fact_ids;  // ascending, as the snapshots want their changes
  std::map<int64_t, bool> edge_ids;
  std::map<std::string, bool> chunk_ids;
  int64_t head = from;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, log->step());
    if (!row) break;
    head = log->int64_at(0);
    const int64_t kind = log->int64_at(1);
    const int64_t id = log->int64_at(2);
    if (kind == kFactKind && facts_ && head > fact_cursor_) fact_ids.emplace(id, true);
    if (kind == kEdgeKind && edges_ && head > edge_cursor_) edge_ids.emplace(id, true);
    if (kind == kChunkKind && chunks_ && head > chunk_cursor_ && !log->is_null(3)) {
      chunk_ids.emplace(std::string(log->text_view_at(3)), true);
    }
  }
  log->reset();
  const auto too_many = [](size_t changed, size_t held) {
    return changed > kMaxPatched && changed > held / 4;
  };
  if ((facts_ && too_many(fact_ids.size(), facts_->size())) ||
      (edges_ && too_many(edge_ids.size(), edges_->size())) ||
      (chunks_ && too_many(chunk_ids.size(), chunks_->size()))) {
    return false;
  }

  if (facts_ && !fact_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(fact_row_sql() + " AND f.id = ?1"));
    std::vector<std::pair<int64_t, FactVectorSet::Ptr>> changes;
    for (const auto& [id, unused] : fact_ids) {
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      FactVectorSet::Ptr entry;
      if (row) {
        TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
        TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 8));
        // A blob of bad length leaves the fact out, as a load does.
        if (auto values = decode_vector(blob); values.ok()) {
          entry = std::make_shared<const CachedFact>(
              CachedFact{std::move(fact), CachedVector(id, std::move(*values))});
        }
      }
      // A row without a vector that the copies do not hold changes nothing.
      if (entry || facts_->contains(id)) changes.emplace_back(id, std::move(entry));
    }
    stmt->reset();
    if (!changes.empty()) facts_ = facts_->with(changes);
  }
  if (edges_ && !edge_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(edge_row_sql() + " AND e.edge_id = ?1"));
    std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>> changes;
    for (const auto& [id, unused] : edge_ids) {
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      EdgeVectorSet::Ptr entry;
      if (row) {
        TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
        if (auto values = decode_vector(blob); values.ok()) {
          auto edge = std::make_shared<CachedEdge>(id, std::move(*values));
          TW_TRY(read_edge_extras(*stmt, *edge));
          entry = std::move(edge);
        }
      }
      // A new edge whose vector is not written yet changes nothing.
      if (entry || edges_->contains(id)) changes.emplace_back(id, std::move(entry));
    }
    stmt->reset();
    if (!changes.empty()) change_edges(changes);
  }
  if (chunks_ && !chunk_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare("SELECT e.vector FROM chunks c JOIN "
                                                  "chunk_embeddings e ON e.chunk_id = c.id "
                                                  "WHERE c.id = ?1"));
    auto next = std::make_shared<ChunkVectorSet>(*chunks_);
    for (const auto& [id, unused] : chunk_ids) {
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      std::shared_ptr<const CachedChunk> entry;
      if (row) {
        TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 0));
        if (auto values = decode_vector(blob); values.ok()) {
          entry = std::make_shared<const CachedChunk>(
              CachedChunk{id, CachedVector(0, std::move(*values))});
        }
      }
      auto it = std::lower_bound(
          next->begin(), next->end(), id,
          [](const auto& e, const std::string& want) { return e->id < want; });
      const bool present = it != next->end() && (*it)->id == id;
      if (entry && present) {
        *it = std::move(entry);
      } else if (entry) {
        next->insert(it, std::move(entry));
      } else if (present) {
        next->erase(it);
      }
    }
    stmt->reset();
    chunks_ = std::move(next);
  }
  if (chunks_) chunk_cursor_ = std::max(chunk_cursor_, head);
  if (facts_) fact_cursor_ = std::max(fact_cursor_, head);
  if (edges_) edge_cursor_ = std::max(edge_cursor_, head);
  tx.rollback();
  maybe_prune(*conn_, head);
  return true;
}

namespace {

// Decoded vectors appended to one block; entries are made once the block stops moving.
struct Block {
  std::vector<float> floats;
  std::vector<std::pair<size_t, size_t>> spans;  // (offset, dim) per kept row

  // Appends the blob's elements; false for a blob of bad length.
  bool add(std::span<const uint8_t> blob) {
    auto values = decode_vector(blob);
    if (!values.ok()) return false;
    spans.emplace_back(floats.size(), values->size());
    floats.insert(floats.end(), values->begin(), values->end());
    return true;
  }
  std::shared_ptr<const std::vector<float>> seal() {
    floats.shrink_to_fit();  // the block lives as long as its entries: no spare room
    return std::make_shared<const std::vector<float>>(std::move(floats));
  }
};

}  // namespace

Status VectorCache::load_facts() {
  // The rows and the log head come from one snapshot.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(int64_t head, log_head(*conn_));
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(fact_row_sql() + " ORDER BY f.id"));
  Block block;
  std::vector<FactRow> rows;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 8));
    // A blob of bad length leaves the fact out, silently.
    if (block.add(blob)) rows.push_back(std::move(fact));
  }
  stmt->reset();
  tx.rollback();
  auto sealed = block.seal();
  std::vector<FactVectorSet::Ptr> entries;
  entries.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    const int64_t id = rows[i].id;
    entries.push_back(std::make_shared<const CachedFact>(CachedFact{
        std::move(rows[i]),
        CachedVector(id, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim)}));
  }
  facts_ = std::make_shared<const FactVectorSet>(std::move(entries));
  fact_cursor_ = head;
  return ok_status();
}

Status VectorCache::load_edges() {
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(int64_t head, log_head(*conn_));
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(edge_row_sql() + " ORDER BY e.edge_id"));
  Block block;
  std::vector<CachedEdge> edges;  // vectors filled in once the block is sealed
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
    if (!block.add(blob)) continue;
    CachedEdge edge(id, nullptr, 0);
    TW_TRY(read_edge_extras(*stmt, edge));
    edges.push_back(std::move(edge));
  }
  stmt->reset();
  tx.rollback();
  auto sealed = block.seal();
  std::vector<EdgeVectorSet::Ptr> entries;
  entries.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    auto entry = std::make_shared<CachedEdge>(
        edges[i].id, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim);
    entry->joined = edges[i].joined;
    entry->negative = edges[i].negative;
    entry->task_tag = std::move(edges[i].task_tag);
    entry->terms = std::move(edges[i].terms);
    entries.push_back(std::move(entry));
  }
  edges_ = std::make_shared<const EdgeVectorSet>(std::move(entries));
  negative_edges_.reset();
  edge_cursor_ = head;
  return ok_status();
}

Status VectorCache::load_chunks() {
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn_));
  TW_ASSIGN_OR_RETURN(int64_t head, log_head(*conn_));
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare("SELECT c.id, e.vector FROM chunks c JOIN "
                                                "chunk_embeddings e ON e.chunk_id = c.id "
                                                "ORDER BY c.id"));
  Block block;
  std::vector<std::string> ids;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(std::string id, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
    if (block.add(blob)) ids.push_back(std::move(id));
  }
  stmt->reset();
  tx.rollback();
  auto sealed = block.seal();
  auto set = std::make_shared<ChunkVectorSet>();
  set->reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    set->push_back(std::make_shared<const CachedChunk>(CachedChunk{
        std::move(ids[i]),
        CachedVector(0, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim)}));
  }
  chunks_ = std::move(set);
  chunk_cursor_ = head;
  return ok_status();
}

Result<std::shared_ptr<const ChunkVectorSet>> VectorCache::chunks() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!chunks_) TW_TRY(load_chunks());
  return chunks_;
}

Result<std::shared_ptr<const FactVectorSet>> VectorCache::live_facts() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!facts_) TW_TRY(load_facts());
  return facts_;
}

Result<std::shared_ptr<const EdgeVectorSet>> VectorCache::live_edges() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!edges_) TW_TRY(load_edges());
  return edges_;
}

Result<std::shared_ptr<const EdgeVectorSet>> VectorCache::live_negative_edges() {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!edges_) TW_TRY(load_edges());
  if (!negative_edges_) {
    std::vector<EdgeVectorSet::Ptr> negative;
    for (const auto& e : *edges_) {
      if (e->negative) negative.push_back(e);
    }
    negative_edges_ = std::make_shared<const EdgeVectorSet>(std::move(negative), true);
  }
  return negative_edges_;
}

void VectorCache::drop_edges() {
  edges_.reset();
  negative_edges_.reset();
}

void VectorCache::change_edges(const std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>>& changes) {
  edges_ = edges_->with(changes);
  if (!negative_edges_) return;
  std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>> negative;
  for (const auto& [id, entry] : changes) {
    if (entry && entry->negative) {
      negative.emplace_back(id, entry);
    } else if (negative_edges_->contains(id)) {
      negative.emplace_back(id, nullptr);
    }
  }
  if (!negative.empty()) negative_edges_ = negative_edges_->with(negative);
}

template <class Fn>
auto VectorCache::with_connection(Connection& conn, bool& tracked, Fn&& fn)
    -> decltype(fn(std::declval<Connection&>())) {
  tracked = false;
  if (conn_) {
    auto step = in_step();
    if (step.ok() && *step) {
      auto result = own_write(conn, fn);
      if (result.ok()) {
        tracked = true;
      } else {
        drop_copies();  // what part of the write landed is unknown: read the copies again
      }
      return result;
    }
  }
  return fn(conn);
}

template <class Fn>
auto VectorCache::own_write(Connection& conn, Fn&& fn)
    -> decltype(fn(std::declval<Connection&>())) {
  // One transaction, so that the log entries between the two heads are this write's alone.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(conn));
  TW_ASSIGN_OR_RETURN(int64_t before, log_head(conn));
  auto result = fn(conn);
  if (!result.ok()) return result;  // rolled back
  TW_ASSIGN_OR_RETURN(int64_t after, log_head(conn));
  TW_TRY(tx.commit());
  // A copy that had seen everything before the write needs only the patch its caller makes
  // now, not the write's own entries read back at the next catch-up.
  for (int64_t* cursor : {&fact_cursor_, &edge_cursor_, &chunk_cursor_}) {
    if (*cursor == before) *cursor = after;
  }
  return result;
}

Status VectorCache::write_fact_vector(const CausalStore& store, int64_t fact_id,
                                      std::span<const float> vector, const Write& write) {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  bool tracked = false;
  TW_TRY(with_connection(*conn, tracked, write));
  if (!tracked || !facts_) return ok_status();
  static const std::string kSql = std::string("SELECT ") + std::string(kFactColumns) +
                                  " FROM agent_facts f WHERE f.id = ?1 AND f.valid_to IS NULL";
  auto stmt = conn->prepare(kSql);
  Result<bool> found = stmt.ok() ? (*stmt)->bind(1, fact_id).step() : Result<bool>(stmt.error());
  if (!found.ok()) {
    facts_.reset();
    return ok_status();
  }
  FactVectorSet::Ptr entry;
  if (*found) {
    auto read = read_fact_row(**stmt);
    if (!read.ok()) {
      facts_.reset();
      return ok_status();
    }
    entry = std::make_shared<const CachedFact>(
        CachedFact{std::move(*read), CachedVector(fact_id, {vector.begin(), vector.end()})});
  }
  (*stmt)->reset();
  if (entry || facts_->contains(fact_id)) facts_ = facts_->with({{fact_id, std::move(entry)}});
  return ok_status();
}

Status VectorCache::write_edge_vector(const CausalStore& store, int64_t edge_id,
                                      std::span<const float> vector, const Write& write) {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  bool tracked = false;
  TW_TRY(with_connection(*conn, tracked, write));
  if (!tracked || !edges_) return ok_status();
  auto stmt = conn->prepare(edge_row_sql() + " AND e.edge_id = ?1");
  Result<bool> live = stmt.ok() ? (*stmt)->bind(1, edge_id).step() : Result<bool>(stmt.error());
  if (!live.ok()) {
    drop_edges();
    return ok_status();
  }
  EdgeVectorSet::Ptr entry;
  if (*live) {
    auto edge = std::make_shared<CachedEdge>(edge_id,
                                             std::vector<float>(vector.begin(), vector.end()));
    if (!read_edge_extras(**stmt, *edge).ok()) {
      drop_edges();
      return ok_status();
    }
    entry = std::move(edge);
  }
  (*stmt)->reset();
  if (entry || edges_->contains(edge_id)) change_edges({{edge_id, std::move(entry)}});
  return ok_status();
}

Result<bool> VectorCache::retire_edge(const CausalStore& store, int64_t edge_id,
                                      const Retire& retire) {
  const StoreCall call;  // before mu_ (see StoreCall)
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  bool tracked = false;
  TW_ASSIGN_OR_RETURN(bool changed, with_connection(*conn, tracked, retire));
  if (tracked && changed && edges_ && edges_->contains(edge_id)) {
    change_edges({{edge_id, nullptr}});
  }
  return changed;
}

}  // namespace tarnwick::store

#include <atomic>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/store/vector_cache.hpp"
#include "core/store/vector_cache_internal.hpp"

namespace tarnwick::store {

using namespace vector_internal;

namespace {

// Elements ahead of the current one fetched early; a prefetch past a vector's end is harmless.
constexpr size_t kPrefetchAhead = 64;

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

namespace vector_internal {

namespace {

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

}  // namespace

void dot_groups(const double* qd, size_t dim, const float* lanes, size_t groups, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return dot_groups_avx2(qd, dim, lanes, groups, out);
#endif
  dot_groups_plain(qd, dim, lanes, groups, out);
}

void code_dots(const int32_t* pairs, size_t count, const int8_t* codes, int32_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return code_dots_avx2(pairs, count, codes, out);
#endif
  code_dots_plain(pairs, count, codes, out);
}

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

ScanWidth scan_width() {
  const ScanWidth limit = scan_width_limit.load(std::memory_order_relaxed);
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && limit >= ScanWidth::kAvx2) return ScanWidth::kAvx2;
#endif
  (void)limit;
  return ScanWidth::kPlain;
}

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

}  // namespace vector_internal

void limit_scan_width(ScanWidth widest) {
  scan_width_limit.store(widest, std::memory_order_relaxed);
}

}  // namespace tarnwick::store

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "core/store/vector_cache.hpp"
#include "core/store/vector_cache_internal.hpp"
#include "core/util/start_thread.hpp"

namespace tarnwick::store {

using namespace vector_internal;

namespace {

int64_t id_of(const CachedFact& e) { return e.row.id; }
int64_t id_of(const CachedVector& e) { return e.id; }

// Blocks split past twice this many entries.
constexpr size_t kBlockEntries = 512;

// Scans of sets this large spread their blocks over a few threads; below it one thread
// finishes sooner than it takes to start others.
constexpr size_t kParallelEntries = 32768;
// A threshold scan reads a few bytes of each vector (one bit per element); below this many
// vectors and this many bytes of signs, one thread is as quick.
constexpr size_t kParallelSignEntries = 262144;
constexpr size_t kParallelSignBytes = size_t{8} << 20;
constexpr unsigned kScanThreads = 4;

}  // namespace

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
  helpers.reserve(threads - 1);
  for (size_t begin = per; begin < count; begin += per) {
    const size_t end = std::min(count, begin + per);
    try {
      helpers.push_back(util::start_thread(run, begin, end));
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

}  // namespace tarnwick::store

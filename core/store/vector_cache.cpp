#include "core/store/vector_cache.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "core/store/vectors.hpp"
#include "core/store/facts.hpp"

namespace tarnwick::store {

namespace {

constexpr std::string_view kFactColumns =
    "f.id, f.key, f.value, f.scope, f.source, f.confidence, f.created_at, f.updated_at";

int64_t id_of(const CachedFact& e) { return e.row.id; }
int64_t id_of(const CachedVector& e) { return e.id; }

template <class Entry>
auto find_id(const std::vector<std::shared_ptr<const Entry>>& set, int64_t id) {
  return std::lower_bound(set.begin(), set.end(), id,
                          [](const auto& e, int64_t want) { return id_of(*e) < want; });
}

// Publishes a copy of `set` with the entry of `id` replaced, inserted or (null entry) removed.
template <class Entry>
std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>> with_entry(
    const std::vector<std::shared_ptr<const Entry>>& set, int64_t id,
    std::shared_ptr<const Entry> entry) {
  auto next = std::make_shared<std::vector<std::shared_ptr<const Entry>>>(set);
  auto it = std::lower_bound(next->begin(), next->end(), id,
                             [](const auto& e, int64_t want) { return id_of(*e) < want; });
  const bool present = it != next->end() && id_of(**it) == id;
  if (entry) {
    if (present) {
      *it = std::move(entry);
    } else {
      next->insert(it, std::move(entry));
    }
  } else if (present) {
    next->erase(it);
  }
  return next;
}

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
}

CachedVector::CachedVector(int64_t id_in, std::shared_ptr<const float> data_in, size_t dim_in)
    : id(id_in), data(std::move(data_in)), dim(dim_in), norm2(squared_norm(values())) {}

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
void dot_lanes(const double* qd, const float* q, size_t dim, const float* const* p, double* out) {
  size_t k = 0;
#if defined(__SSE2__)
  __m128d acc[kLanes / 2];
  for (auto& a : acc) a = _mm_setzero_pd();
  for (; k + 4 <= dim; k += 4) {
    const __m128d q0 = _mm_loadu_pd(qd + 2 * k);
    const __m128d q1 = _mm_loadu_pd(qd + 2 * k + 2);
    const __m128d q2 = _mm_loadu_pd(qd + 2 * k + 4);
    const __m128d q3 = _mm_loadu_pd(qd + 2 * k + 6);
    for (size_t j = 0; j < kLanes / 2; ++j) {
      _mm_prefetch(reinterpret_cast<const char*>(p[2 * j] + k + kPrefetchAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p[2 * j + 1] + k + kPrefetchAhead), _MM_HINT_T0);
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
      dot_lanes(qd.data(), query.data(), dim, rows, dots);
      finish(kLanes);
      filled = 0;
    }
  }
  for (size_t l = 0; l < filled; ++l) dots[l] = dot_one(query.data(), dim, rows[l]);
  finish(filled);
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

Result<bool> VectorCache::in_step() {
  if (!conn_) {
    auto pool = pool_.lock();
    if (!pool) return db_error("the store is closed");
    TW_ASSIGN_OR_RETURN(conn_, open_connection(*pool));
    auto version = data_version();
    if (!version.ok()) {
      conn_.reset();
      return std::move(version).error();
    }
    version_ = *version;
    facts_.reset();
    edges_.reset();
    return false;
  }
  auto version = data_version();
  if (!version.ok()) {
    conn_.reset();
    facts_.reset();
    edges_.reset();
    return std::move(version).error();
  }
  if (*version == version_) return true;
  version_ = *version;
  facts_.reset();
  edges_.reset();
  return false;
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
    return std::make_shared<const std::vector<float>>(std::move(floats));
  }
};

}  // namespace

Status VectorCache::load_facts() {
  static const std::string kSql = std::string("SELECT ") + std::string(kFactColumns) +
                                  ", e.vector FROM agent_facts f JOIN agent_facts_embeddings e "
                                  "ON e.fact_id = f.id WHERE f.valid_to IS NULL ORDER BY f.id";
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(kSql));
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
  auto sealed = block.seal();
  auto set = std::make_shared<FactVectorSet>();
  set->reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    const int64_t id = rows[i].id;
    set->push_back(std::make_shared<const CachedFact>(CachedFact{
        std::move(rows[i]),
        CachedVector(id, std::shared_ptr<const float>(sealed, sealed->data() + offset), dim)}));
  }
  facts_ = std::move(set);
  return ok_status();
}

Status VectorCache::load_edges() {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn_->prepare("SELECT e.edge_id, e.vector FROM edge_embeddings e JOIN "
                                     "causal_edges ce ON ce.id = e.edge_id WHERE ce.valid_to IS "
                                     "NULL ORDER BY e.edge_id"));
  Block block;
  std::vector<int64_t> ids;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
    if (block.add(blob)) ids.push_back(id);
  }
  auto sealed = block.seal();
  auto set = std::make_shared<EdgeVectorSet>();
  set->reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto [offset, dim] = block.spans[i];
    set->push_back(std::make_shared<const CachedVector>(
        ids[i], std::shared_ptr<const float>(sealed, sealed->data() + offset), dim));
  }
  edges_ = std::move(set);
  return ok_status();
}

Result<std::shared_ptr<const FactVectorSet>> VectorCache::live_facts() {
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!facts_) TW_TRY(load_facts());
  return facts_;
}

Result<std::shared_ptr<const EdgeVectorSet>> VectorCache::live_edges() {
  std::lock_guard lock(mu_);
  TW_TRY(in_step());
  if (!edges_) TW_TRY(load_edges());
  return edges_;
}

template <class Fn>
auto VectorCache::with_connection(const CausalStore& store, bool& tracked, Fn&& fn)
    -> decltype(fn(std::declval<Connection&>())) {
  tracked = false;
  if (conn_) {
    auto step = in_step();
    if (step.ok()) {
      tracked = *step;
      auto result = fn(*conn_);
      if (!result.ok()) {
        // What part of the write landed is unknown: read the copies again next time.
        tracked = false;
        facts_.reset();
        edges_.reset();
      }
      return result;
    }
  }
  TW_ASSIGN_OR_RETURN(auto pooled, checkout_connection(store));
  return fn(*pooled);
}

Status VectorCache::write_fact_vector(const CausalStore& store, int64_t fact_id,
                                      std::span<const float> vector, const Write& write) {
  std::lock_guard lock(mu_);
  bool tracked = false;
  TW_TRY(with_connection(store, tracked, write));
  if (!tracked || !facts_) return ok_status();
  auto it = find_id(*facts_, fact_id);
  std::optional<FactRow> row;
  if (it != facts_->end() && (*it)->row.id == fact_id) {
    row = (*it)->row;
  } else {
    static const std::string kSql = std::string("SELECT ") + std::string(kFactColumns) +
                                    " FROM agent_facts f WHERE f.id = ?1 AND f.valid_to IS NULL";
    auto stmt = conn_->prepare(kSql);
    Result<bool> found = stmt.ok() ? (*stmt)->bind(1, fact_id).step() : Result<bool>(stmt.error());
    if (!found.ok()) {
      facts_.reset();
      return ok_status();
    }
    if (!*found) return ok_status();  // not a live fact: never a search candidate
    auto read = read_fact_row(**stmt);
    if (!read.ok()) {
      facts_.reset();
      return ok_status();
    }
    row = std::move(*read);
  }
  auto entry = std::make_shared<const CachedFact>(
      CachedFact{std::move(*row), CachedVector(fact_id, {vector.begin(), vector.end()})});
  facts_ = with_entry<CachedFact>(*facts_, fact_id, std::move(entry));
  return ok_status();
}

Status VectorCache::write_edge_vector(const CausalStore& store, int64_t edge_id,
                                      std::span<const float> vector, const Write& write) {
  std::lock_guard lock(mu_);
  bool tracked = false;
  TW_TRY(with_connection(store, tracked, write));
  if (!tracked || !edges_) return ok_status();
  auto stmt = conn_->prepare("SELECT 1 FROM causal_edges WHERE id = ?1 AND valid_to IS NULL");
  Result<bool> live = stmt.ok() ? (*stmt)->bind(1, edge_id).step() : Result<bool>(stmt.error());
  if (!live.ok()) {
    edges_.reset();
    return ok_status();
  }
  std::shared_ptr<const CachedVector> entry;
  if (*live) {
    entry = std::make_shared<const CachedVector>(edge_id,
                                                 std::vector<float>(vector.begin(), vector.end()));
  }
  edges_ = with_entry<CachedVector>(*edges_, edge_id, std::move(entry));
  return ok_status();
}

Result<bool> VectorCache::retire_edge(const CausalStore& store, int64_t edge_id,
                                      const Retire& retire) {
  std::lock_guard lock(mu_);
  bool tracked = false;
  TW_ASSIGN_OR_RETURN(bool changed, with_connection(store, tracked, retire));
  if (tracked && changed && edges_) {
    edges_ = with_entry<CachedVector>(*edges_, edge_id, nullptr);
  }
  return changed;
}

}  // namespace tarnwick::store

#include "core/store/vector_cache.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/store/vectors.hpp"

namespace tarnwick::store {

namespace {

Result<FactRow> read_fact(const Statement& r) {
  FactRow f;
  TW_ASSIGN_OR_RETURN(f.id, r.get_int64(0));
  TW_ASSIGN_OR_RETURN(f.key, r.get_text(1));
  TW_ASSIGN_OR_RETURN(f.value, r.get_text(2));
  TW_ASSIGN_OR_RETURN(f.scope, r.get_text(3));
  TW_ASSIGN_OR_RETURN(f.source, r.get_text(4));
  TW_ASSIGN_OR_RETURN(f.confidence, r.get_double(5));
  TW_ASSIGN_OR_RETURN(f.created_at, r.get_int64(6));
  TW_ASSIGN_OR_RETURN(f.updated_at, r.get_int64(7));
  return f;
}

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

CachedVector::CachedVector(int64_t id_in, std::vector<float> values_in)
    : id(id_in), values(std::move(values_in)), norm2(squared_norm(values)) {}

void score_vectors(std::span<const float> query, std::span<const CachedVector* const> vectors,
                   std::span<double> scores) {
  const size_t dim = query.size();
  const double na = squared_norm(query);
  const double root_a = std::sqrt(na);
  const float* q = query.data();
  size_t batch[4];
  size_t filled = 0;
  auto finish = [&](size_t slot, double dot) {
    const CachedVector* v = vectors[batch[slot]];
    scores[batch[slot]] = dot / (std::sqrt(v->norm2) * root_a);
  };
  auto run_four = [&] {
    const float* p0 = vectors[batch[0]]->values.data();
    const float* p1 = vectors[batch[1]]->values.data();
    const float* p2 = vectors[batch[2]]->values.data();
    const float* p3 = vectors[batch[3]]->values.data();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (size_t k = 0; k < dim; ++k) {
      const double x = q[k];
      s0 += x * static_cast<double>(p0[k]);
      s1 += x * static_cast<double>(p1[k]);
      s2 += x * static_cast<double>(p2[k]);
      s3 += x * static_cast<double>(p3[k]);
    }
    finish(0, s0);
    finish(1, s1);
    finish(2, s2);
    finish(3, s3);
  };
  for (size_t i = 0; i < vectors.size(); ++i) {
    const CachedVector* v = vectors[i];
    if (dim == 0 || v->values.size() != dim || na == 0.0 || v->norm2 == 0.0) {
      scores[i] = 0.0;
      continue;
    }
    batch[filled++] = i;
    if (filled == 4) {
      run_four();
      filled = 0;
    }
  }
  for (size_t slot = 0; slot < filled; ++slot) {
    const float* p = vectors[batch[slot]]->values.data();
    double s = 0.0;
    for (size_t k = 0; k < dim; ++k) s += static_cast<double>(q[k]) * static_cast<double>(p[k]);
    finish(slot, s);
  }
}

std::shared_ptr<VectorCache> VectorCache::of(const CausalStore& store) {
  struct Entry {
    std::weak_ptr<ConnPool> pool;
    std::shared_ptr<VectorCache> cache;
  };
  // Never destroyed, so a late caller never meets a destroyed registry.
  static auto* mu = new std::mutex;
  static auto* registry = new std::unordered_map<const ConnPool*, Entry>;
  std::lock_guard lock(*mu);
  // Caches of closed stores go first: they hold a connection and the copies.
  for (auto it = registry->begin(); it != registry->end();) {
    it = it->second.pool.expired() ? registry->erase(it) : std::next(it);
  }
  auto& slot = (*registry)[store.pool.get()];
  if (!slot.cache || slot.pool.lock() != store.pool) {
    slot.pool = store.pool;
    slot.cache = std::make_shared<VectorCache>(store.pool);
  }
  return slot.cache;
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

Status VectorCache::load_facts() {
  static const std::string kSql = std::string("SELECT ") + std::string(kFactColumns) +
                                  ", e.vector FROM agent_facts f JOIN agent_facts_embeddings e "
                                  "ON e.fact_id = f.id WHERE f.valid_to IS NULL ORDER BY f.id";
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(kSql));
  auto set = std::make_shared<FactVectorSet>();
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(FactRow fact, read_fact(*stmt));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 8));
    auto values = decode_vector(blob);
    if (!values.ok()) continue;  // a blob of bad length leaves the fact out, silently
    const int64_t id = fact.id;
    set->push_back(std::make_shared<const CachedFact>(
        CachedFact{std::move(fact), CachedVector(id, std::move(*values))}));
  }
  facts_ = std::move(set);
  return ok_status();
}

Status VectorCache::load_edges() {
  TW_ASSIGN_OR_RETURN(auto stmt, conn_->prepare(
                                     "SELECT e.edge_id, e.vector FROM edge_embeddings e JOIN "
                                     "causal_edges ce ON ce.id = e.edge_id WHERE ce.valid_to IS "
                                     "NULL ORDER BY e.edge_id"));
  auto set = std::make_shared<EdgeVectorSet>();
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(auto blob, row_get_blob(*stmt, 1));
    auto values = decode_vector(blob);
    if (!values.ok()) continue;
    set->push_back(std::make_shared<const CachedVector>(id, std::move(*values)));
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
    auto read = read_fact(**stmt);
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

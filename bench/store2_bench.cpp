// Semantic fact search over 100k facts with 256-dimension vectors: the plain scan that reads and
// decodes every blob per query, against the search through the vector cache. Prints p50/p90.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/store/fact_embeddings.hpp"
#include "core/store/pool.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"

namespace tw = tarnwick;
using tw::store::CausalStore;

namespace {

// Every tenth fact gets the scope "agent", so 10,000 of the 100,000 rows fall in the scope that
// the last timed search filters on.
constexpr int kFacts = 100000;
constexpr int kDim = 256;
constexpr size_t kLimit = 10;

// Each component is drawn from a standard normal distribution, so the 50 queries and the stored
// vectors point in independent random directions and no fact is favoured.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDim);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Writes every fact and its embedding inside one immediate transaction, so the 200,000 inserts
// commit once; the first failed step returns false and the transaction is never committed.
bool fill(const CausalStore& store, std::mt19937& rng) {
  auto conn = tw::store::checkout_connection(store);
  if (!conn.ok()) return false;
  auto tx = tw::store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  auto fact = (*conn)->prepare(
      "INSERT INTO agent_facts (key, value, scope, created_at, updated_at) VALUES (?1, ?2, ?3, "
      "1, 1)");
  auto vec = (*conn)->prepare(
      "INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at) VALUES (?1, 'm', "
      "?2, 1)");
  if (!fact.ok() || !vec.ok()) return false;
  // Facts i with i % 10 == 0 take the scope "agent"; all others take "user".
  for (int i = 0; i < kFacts; ++i) {
    (*fact)->bind(1, fmt::format("key{}", i)).bind(2, fmt::format("value {}", i));
    (*fact)->bind(3, i % 10 == 0 ? "agent" : "user");
    if (!(*fact)->run().ok()) return false;
    (*fact)->reset();
    // The embedding row must be written right after its fact, because last_insert_rowid on the
    // same connection is what links the two rows.
    auto blob = tw::store::encode_vector(random_vector(rng));
    (*vec)->bind(1, (*conn)->last_insert_rowid()).bind_blob(2, blob.data(), blob.size());
    if (!(*vec)->run().ok()) return false;
    (*vec)->reset();
  }
  return tx->commit().ok();
}

// The search as it reads without a cache: every blob read and decoded on each query.
size_t plain_scan(const CausalStore& store, const std::vector<float>& query) {
  auto conn = tw::store::checkout_connection(store);
  auto stmt = (*conn)->prepare(
      "SELECT f.id, f.key, f.value, f.scope, f.source, f.confidence, f.created_at, "
      "f.updated_at, e.vector FROM agent_facts f JOIN agent_facts_embeddings e ON e.fact_id = "
      "f.id WHERE f.valid_to IS NULL");
  // Every valid fact is scored before anything is dropped, so each query holds all 100,000 rows
  // and their decoded vectors at once.
  std::vector<std::pair<tw::store::FactRow, double>> hits;
  while (*(*stmt)->step()) {
    tw::store::FactRow row;
    row.id = (*stmt)->int64_at(0);
    row.key = *(*stmt)->get_text(1);
    row.value = *(*stmt)->get_text(2);
    row.scope = *(*stmt)->get_text(3);
    row.source = *(*stmt)->get_text(4);
    auto blob = tw::store::row_get_blob(**stmt, 8);
    auto vec = tw::store::decode_vector(*blob);
    // A blob that fails to decode drops that fact from the ranking rather than failing the query.
    if (!vec.ok()) continue;
    hits.emplace_back(std::move(row), tw::store::cosine_similarity(query, *vec));
  }
  // Sorts by descending similarity, and stable_sort keeps row order among equal scores; the list
  // is then cut to kLimit, so the result is at most 10.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  hits.resize(std::min(hits.size(), kLimit));
  return hits.size();
}

struct Figures {
  double p50 = 0, p90 = 0;
};

// Calls fn with the run index so callers can cycle through their queries, then reads percentiles
// by position in the sorted times: 15 runs give p50 = ms[7] and p90 = ms[13], and 100 runs give
// ms[50] and ms[90].
template <class Fn>
Figures time_runs(int runs, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    tw::clock::Timer t;
    fn(i);
    ms.push_back(t.elapsed_ms());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

}  // namespace

int main() {
  // The process id in the folder name keeps two benchmark runs from sharing one database.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("tw-store2-bench-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = tw::store::open_file((dir / "causal.db").string());
  if (!store.ok()) {
    fmt::print(stderr, "open failed: {}\n", store.error().to_string());
    return 1;
  }
  // A fixed seed makes both the stored vectors and the queries the same on every run; the queries
  // are drawn after the fill from the same generator.
  std::mt19937 rng(42);
  tw::clock::Timer fill_timer;
  if (!fill(*store, rng)) {
    fmt::print(stderr, "fill failed\n");
    return 1;
  }
  fmt::print("filled {} facts x {} dims in {:.0f} ms\n", kFacts, kDim, fill_timer.elapsed_ms());

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 50; ++i) queries.push_back(random_vector(rng));

  auto plain = time_runs(15, [&](int i) { plain_scan(*store, queries[i % queries.size()]); });
  fmt::print("semantic_search_facts, blobs read per query: p50 {:.1f} ms  p90 {:.1f} ms\n",
             plain.p50, plain.p90);

  tw::clock::Timer load_timer;
  // The first cached search is timed on its own because it loads the vector copies; the
  // percentiles below then cover only warm searches.
  auto first = tw::store::semantic_search_facts(*store, queries[0], std::nullopt, kLimit);
  if (!first.ok()) {
    fmt::print(stderr, "search failed: {}\n", first.error().to_string());
    return 1;
  }
  fmt::print("vector cache: first query (loads the copies) {:.1f} ms\n", load_timer.elapsed_ms());
  auto cached = time_runs(100, [&](int i) {
    auto hits =
        tw::store::semantic_search_facts(*store, queries[i % queries.size()], std::nullopt, kLimit);
    // Every fact has a vector, so any search over all 100,000 must return exactly kLimit hits;
    // anything else aborts the run.
    if (!hits.ok() || hits->size() != kLimit) std::abort();
  });
  fmt::print("semantic_search_facts, vector cache: p50 {:.1f} ms  p90 {:.1f} ms\n", cached.p50,
             cached.p90);
  auto scoped = time_runs(50, [&](int i) {
    auto hits = tw::store::semantic_search_facts(*store, queries[i % queries.size()],
                                                 std::string("agent"), kLimit);
    if (!hits.ok()) std::abort();
  });
  fmt::print("semantic_search_facts, vector cache, scope of 10%: p50 {:.1f} ms\n", scoped.p50);

  // The connection pool is released before the folder is removed, so no open handle points into
  // the deleted files.
  store.value().pool.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

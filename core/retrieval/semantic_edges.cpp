#include "core/retrieval/semantic_edges.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/patterns/tokenizer.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/vectors.hpp"

namespace tarnwick::retrieval {

namespace {

constexpr double kDefaultBoost = 0.5;

using Terms = std::shared_ptr<const std::vector<std::string>>;

// The edge's entity terms from the store's cache, computed outside the lock on a miss.
Terms edge_terms(const store::CausalStore& store, const store::EdgeRow& edge) {
  auto& cache = *store.edge_token_cache;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.map.find(edge.id);
    if (it != cache.map.end()) return it->second;
  }
  auto terms = tokenizer::entity_terms(edge.decision);
  auto more = tokenizer::entity_terms(edge.outcome);
  terms.insert(terms.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(terms));
  std::lock_guard lock(cache.mu);
  // The cache bounds its memory by starting over rather than tracking recency.
  if (!cache.map.empty() && cache.map.size() >= store.edge_token_cache_cap) cache.map.clear();
  cache.map[edge.id] = shared;
  return shared;
}

}  // namespace

double entity_boost() {
  const char* raw = std::getenv("TARNWICK_ENTITY_BOOST");
  if (!raw) return kDefaultBoost;
  std::string_view text(raw);
  // A leading "+" is accepted as a sign, but not in front of another sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return kDefaultBoost;
  }
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return kDefaultBoost;
  return value;
}

Result<std::vector<EdgeHit>> semantic_edge_search(const store::CausalStore& store,
                                                  std::span<const float> query_vector,
                                                  std::string_view query_text,
                                                  std::optional<std::string_view> task_tag,
                                                  size_t limit) {
  static const std::string kSql =
      fmt::format("SELECT {}, ee.vector{}JOIN edge_embeddings ee ON ee.edge_id = ce.id "
                  "WHERE ce.valid_to IS NULL",
                  store::EDGE_COLUMNS, store::EDGE_FROM);
  static const std::string kTaggedSql = kSql + " AND ce.task_tag = ?";

  const double boost = entity_boost();
  const auto query_terms = tokenizer::entity_terms(query_text);

  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(task_tag ? kTaggedSql : kSql));
  if (task_tag) stmt->bind(1, *task_tag);

  std::vector<EdgeHit> hits;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return store::query_failed(more.error());
    if (!*more) break;
    auto edge = store::read_edge_row(*stmt);
    if (!edge.ok()) return store::query_failed(edge.error());
    auto blob = store::row_get_blob(*stmt, 19);
    if (!blob.ok()) return store::query_failed(blob.error());
    // A blob that is no whole number of floats is not a vector: the edge is left out.
    auto vec = store::decode_vector(*blob);
    if (!vec.ok()) continue;

    const double cos = store::cosine_similarity(query_vector, *vec);
    const Terms terms = edge_terms(store, *edge);
    uint64_t matches = 0;
    if (!query_terms.empty() && !terms->empty()) {
      const std::unordered_set<std::string_view> edge_set(terms->begin(), terms->end());
      for (const auto& t : query_terms) matches += edge_set.count(t);
    }
    const double score = cos * (1.0 + static_cast<double>(matches) * boost);
    hits.push_back(EdgeHit{std::move(*edge), score});
  }
  sort_hits(hits);
  if (hits.size() > limit) hits.resize(limit);
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.edge.id);
  store.note_access(ids);
  return hits;
}

}  // namespace tarnwick::retrieval

#include "core/store/fact_embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "core/store/vector_cache.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"
#include "core/util/top_k.hpp"

namespace tarnwick::store {

Status upsert_fact_embedding(const CausalStore& store, int64_t fact_id, std::string_view model,
                             std::span<const float> vector) {
  const std::vector<uint8_t> blob = encode_vector(vector);
  const int64_t now = clock::now_unix();
  return VectorCache::of(store)->write_fact_vector(
      store, fact_id, vector, [&](Connection& conn) -> Status {
        {
          TW_ASSIGN_OR_RETURN(
              auto stmt,
              conn.prepare("INSERT INTO agent_facts_embeddings (fact_id, model, vector, "
                           "created_at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(fact_id) DO UPDATE "
                           "SET model = excluded.model, vector = excluded.vector, created_at = "
                           "excluded.created_at"));
          stmt->bind(1, fact_id).bind(2, model).bind_blob(3, blob.data(), blob.size()).bind(4, now);
          TW_TRY(stmt->run());
        }
        TW_ASSIGN_OR_RETURN(
            auto stmt, conn.prepare("UPDATE agent_facts SET embedding_model = ?2 WHERE id = ?1"));
        stmt->bind(1, fact_id).bind(2, model);
        return stmt->run();
      });
}

Result<std::vector<std::pair<FactRow, double>>> semantic_search_facts(
    const CausalStore& store, std::span<const float> query, const std::optional<std::string>& scope,
    size_t limit) {
  TW_ASSIGN_OR_RETURN(auto facts, VectorCache::of(store)->live_facts());
  // Every cosine, unless bounds single out the few facts that can be among the best `limit`:
  // then only those are scored exactly (the others keep NaN and are passed over). With every
  // vector finite no exact score is NaN.
  std::vector<double> all;
  if (limit > 0 && limit * 16 < facts->size()) {
    std::vector<double> lo(facts->size());
    std::vector<double> hi(facts->size());
    if (facts->cosine_bounds(query, lo, hi)) {
      // At least `limit` facts score at or above the `limit`-th largest lower bound.
      std::vector<double> lows;  // a heap of the largest lower bounds, smallest on top
      lows.reserve(limit + 1);
      size_t at = 0;
      for (const auto& f : *facts) {
        const size_t i = at++;
        if (scope && f->row.scope != *scope) continue;
        util::keep_best(lows, lo[i], limit, std::greater<>());
      }
      const double floor = lows.size() == limit ? lows.front() : -HUGE_VAL;
      all.assign(facts->size(), std::nan(""));
      at = 0;
      for (const auto& f : *facts) {
        const size_t i = at++;
        if ((!scope || f->row.scope == *scope) && hi[i] >= floor) {
          all[i] = facts->cosine_at(i, query);
        }
      }
    }
  }
  const bool bounded = !all.empty();
  if (!bounded) all = facts->score_all(query);
  std::vector<const CachedFact*> candidates;
  std::vector<double> scores;
  std::vector<size_t> order;
  // The best `limit` by score, ties in set order, kept in a heap whose top is the worst of them;
  // without NaN the order is total, so these are the first `limit` of sorting every candidate.
  struct Kept {
    double score;
    size_t position;  // among the candidates
    const CachedFact* fact;
  };
  const auto better = [](const Kept& a, const Kept& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  };
  std::vector<Kept> kept;
  kept.reserve(std::min(limit, facts->size()));
  bool unordered = false;
  size_t position = 0;
  size_t at = 0;
  for (const auto& f : *facts) {
    const double score = all[at++];
    if (scope && f->row.scope != *scope) continue;
    if (bounded && std::isnan(score)) continue;  // left out by the bounds
    const Kept k{score, position++, f.get()};
    unordered = unordered || std::isnan(score);
    if (limit == 0 || unordered) continue;
    util::keep_best(kept, k, limit, better);
  }
  if (!unordered) {
    std::sort_heap(kept.begin(), kept.end(), better);
    for (const Kept& k : kept) {
      order.push_back(candidates.size());
      candidates.push_back(k.fact);
      scores.push_back(k.score);
    }
  } else {
    at = 0;
    for (const auto& f : *facts) {
      if (!scope || f->row.scope == *scope) {
        candidates.push_back(f.get());
        scores.push_back(all[at]);
      }
      ++at;
    }
    order.resize(candidates.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // A NaN score counts as equal to every other score.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  }
  const size_t keep = std::min(limit, order.size());
  std::vector<std::pair<FactRow, double>> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.emplace_back(candidates[order[i]]->row, scores[order[i]]);
  return out;
}

}  // namespace tarnwick::store

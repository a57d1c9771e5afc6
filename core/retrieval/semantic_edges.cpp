#include "core/retrieval/semantic_edges.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>

#include "core/patterns/tokenizer.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/vector_cache.hpp"
#include "core/util/top_k.hpp"

namespace tarnwick::retrieval {

namespace {

constexpr double kDefaultBoost = 0.5;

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
  const double boost = entity_boost();
  // Each query term counted once per occurrence, looked up by text.
  std::unordered_map<std::string, uint64_t> query_terms;
  for (auto& t : tokenizer::entity_terms(query_text)) query_terms[std::move(t)] += 1;

  // Every live edge with a well-formed vector and both chunk rows, ascending by id (the order
  // that decides among equal scores), from the store's vector copies.
  TW_ASSIGN_OR_RETURN(auto set, store::VectorCache::of(store)->live_edges());
  uint64_t query_mask = 0;
  for (const auto& [t, n] : query_terms) query_mask |= store::term_bit(t);
  // Calls fn(edge, position in the set, factor) for every edge the search may return, in set
  // order; its score is its cosine times the factor.
  const auto each_candidate = [&](const auto& fn) {
    set->for_each_pack([&](size_t first, const store::EdgeVectorSet::Block& block,
                           const store::VectorPack& pack) {
      for (size_t j = 0; j < block.size(); ++j) {
        if (!pack.joined[j]) continue;
        // The entry itself is read only where it is needed.
        const store::EdgeVectorSet::Ptr& e = block[j];
        if (task_tag && (!e->task_tag || *e->task_tag != *task_tag)) continue;
        uint64_t matches = 0;
        // An edge sharing no bit of the query's terms shares no term with it.
        if (pack.term_masks[j] & query_mask) {
          for (const auto& t : e->terms) {
            if (auto it = query_terms.find(t); it != query_terms.end()) matches += it->second;
          }
        }
        fn(e, first + j, 1.0 + static_cast<double>(matches) * boost);
      }
    });
  };
  // Every cosine, unless bounds single out the few edges that can be among the best `limit`:
  // then only those are scored exactly. With every vector and the boost finite, no exact score
  // is NaN.
  std::vector<double> all;
  struct Survivor {
    size_t position;
    const store::CachedEdge* edge;
    double factor;
    double high;  // the upper bound of its score
  };
  std::vector<Survivor> survivors;  // in set order
  bool bounded = false;
  if (limit > 0 && std::isfinite(boost) && limit * 16 < set->size()) {
    // Every entry of both is written by cosine_bounds.
    const auto lo = std::make_unique_for_overwrite<double[]>(set->size());
    const auto hi = std::make_unique_for_overwrite<double[]>(set->size());
    bounded = set->cosine_bounds(query_vector, {lo.get(), set->size()}, {hi.get(), set->size()});
    if (bounded) {
      // At least `limit` edges score at or above the `limit`-th largest lower bound seen so
      // far, so no edge whose upper bound is below it can be among the best. Bounds of a score
      // are widened past the rounding of the product.
      std::vector<double> lows;  // a heap of the largest lower bounds, smallest on top
      lows.reserve(limit + 1);
      double floor = -HUGE_VAL;
      each_candidate([&](const store::EdgeVectorSet::Ptr& e, size_t position, double factor) {
        const double a = lo[position] * factor;
        const double b = hi[position] * factor;
        const double margin = 1e-9 * std::max(1.0, std::fabs(factor));
        const double low = std::min(a, b) - margin;
        const double high = std::max(a, b) + margin;
        if (lows.size() < limit) {
          lows.push_back(low);
          std::push_heap(lows.begin(), lows.end(), std::greater<>());
          if (lows.size() == limit) floor = lows.front();
        } else if (low > lows.front()) {
          std::pop_heap(lows.begin(), lows.end(), std::greater<>());
          lows.back() = low;
          std::push_heap(lows.begin(), lows.end(), std::greater<>());
          floor = lows.front();
        }
        if (high >= floor) survivors.push_back({position, e.get(), factor, high});
      });
      // The floor only rose: keep those still at or above it.
      std::erase_if(survivors, [&](const Survivor& s) { return s.high < floor; });
    }
  }
  if (!bounded) all = set->score_all(query_vector);
  const auto each_scored = [&](const auto& fn) {
    if (!bounded) {
      each_candidate([&](const store::EdgeVectorSet::Ptr& e, size_t position, double factor) {
        fn(e.get(), all[position] * factor);
      });
      return;
    }
    for (const Survivor& s : survivors) {
      fn(s.edge, set->cosine_at(s.position, query_vector) * s.factor);
    }
  };

  // The best `limit` by score, ties in set order, kept in a heap whose top is the worst of them:
  // nothing of the store's size is gathered or sorted. The order is total without NaN, so the
  // kept edges and their order are those of sorting every candidate.
  struct Kept {
    double score;
    size_t position;  // among the candidates
    const store::CachedEdge* edge;
  };
  const auto better = [](const Kept& a, const Kept& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  };
  std::vector<Kept> kept;
  kept.reserve(std::min(limit, set->size()));
  bool unordered = false;  // a NaN score: only the full stable sort gives the order
  size_t position = 0;
  each_scored([&](const store::CachedEdge* e, double score) {
    unordered = unordered || std::isnan(score);
    const Kept k{score, position++, e};
    if (limit == 0 || unordered) return;
    util::keep_best(kept, k, limit, better);
  });
  std::vector<const store::CachedEdge*> edges;
  std::vector<double> scores;
  std::vector<size_t> order;
  if (!unordered) {
    std::sort_heap(kept.begin(), kept.end(), better);
    for (const Kept& k : kept) {
      order.push_back(edges.size());
      edges.push_back(k.edge);
      scores.push_back(k.score);
    }
  } else {
    edges.reserve(set->size());
    scores.reserve(set->size());
    each_scored([&](const store::CachedEdge* e, double score) {
      edges.push_back(e);
      scores.push_back(score);
    });
    order.resize(edges.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    order.resize(std::min(limit, order.size()));
  }

  // The rows of the kept edges only.
  static const std::string kRowsSql =
      fmt::format("SELECT {}{}WHERE ce.id IN (SELECT value FROM json_each(?1))",
                  store::EDGE_COLUMNS, store::EDGE_FROM);
  std::vector<EdgeHit> hits;
  if (!order.empty()) {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    nlohmann::json ids = nlohmann::json::array();
    for (size_t i : order) ids.push_back(edges[i]->id);
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kRowsSql));
    stmt->bind(1, ids.dump());
    std::unordered_map<int64_t, store::EdgeRow> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return store::query_failed(more.error());
      if (!*more) break;
      auto edge = store::read_edge_row(*stmt);
      if (!edge.ok()) return store::query_failed(edge.error());
      const int64_t id = edge->id;
      rows.emplace(id, std::move(*edge));
    }
    stmt->reset();
    for (size_t i : order) {
      auto it = rows.find(edges[i]->id);
      if (it != rows.end()) hits.push_back(EdgeHit{std::move(it->second), scores[i]});
    }
  }
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.edge.id);
  store.note_access(ids);
  return hits;
}

}  // namespace tarnwick::retrieval

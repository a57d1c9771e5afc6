/*
 * Answers a topic with a text report built from recorded causal edges. Up to three seed edges come
 * from embedding search, or from BM25 when that finds none. The seeds are widened by the live
 * edges touching their chunks and listed one line per edge. When LLM settings exist, the model
 * narrates the listing and can be sampled again to measure how far its narratives agree. Query
 * failures and std::exception become text in the returned report, not errors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include "core/llm/judges.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/causal.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/chains.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/in_list.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {

namespace {

// Used when the caller gives no max_edges; it bounds seeds and neighbours together, not neighbours
// alone.
constexpr uint64_t kDefaultMaxEdges = 20;
constexpr uint64_t kMaxCalibrations = 10;
// Both searches ask for this many hits, so a subgraph never starts from more than three seed
// edges.
constexpr size_t kSeedCount = 3;
// Semantic hits scoring below 0.5 are dropped; if every hit is dropped, BM25 search takes over.
constexpr double kSemanticFloor = 0.5;
// The neighbourhood of a hub chunk can be huge; the subgraph never needs more rows than this.
constexpr uint64_t kNeighbourCap = 10000;
// Each edge line aims at 120 characters, ten of which go to the separators and quotes that frame
// decision and outcome.
constexpr int64_t kLineChars = 120;
constexpr int64_t kLineFixedChars = 10;

// The mark labels which search produced the ids. It starts as bm25, so that label also appears
// when neither search found anything.
struct Seeds {
  std::string_view mark = "[bm25]";
  std::vector<int64_t> ids;
};

Seeds find_seeds(const store::CausalStore& store, std::string_view topic) {
  Seeds seeds;
  auto vector = embed_query_blocking(topic);
  // A failed embedding or an absent vector skips straight to BM25.
  if (vector.ok() && *vector) {
    auto hits = store::semantic_search_edges(store, **vector, kSeedCount);
    if (hits.ok()) {
      for (const auto& hit : *hits) {
        if (hit.score >= kSemanticFloor) seeds.ids.push_back(hit.edge.id);
      }
    }
    if (!seeds.ids.empty()) {
      seeds.mark = "[semantic]";
      return seeds;
    }
  }
  // Reached when embedding is unavailable or no semantic hit reaches the floor. A failed BM25
  // search leaves ids empty, which the caller reports as no recorded context.
  auto rows = retrieval::bm25_edge_search(store, std::nullopt, topic, kSeedCount);
  if (rows.ok()) {
    for (const auto& row : *rows) seeds.ids.push_back(row.id);
  }
  return seeds;
}

// Steps the statement to its end, decoding each row as an edge. The first step or decode error
// returns a query_failed error and discards the rows read so far.
Result<std::vector<store::EdgeRow>> collect_rows(store::Statement& stmt) {
  std::vector<store::EdgeRow> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) return rows;
    auto edge = store::read_edge_row(stmt);
    if (!edge.ok()) return store::query_failed(edge.error());
    rows.push_back(std::move(*edge));
  }
}

}  // namespace

// Parameters bind in this order: the `edges` ids to exclude, the `nodes` ids twice (once per
// subquery), then the limit. For example, 3 seeds over 4 nodes need 3 + 8 + 1 = 12.
std::string lesson_neighbour_sql(size_t edges, size_t nodes) {
  const std::string node_marks = store::placeholder_list(nodes);
  // The edges at the nodes come through the from/to indexes (the same set as "from_id IN (…) OR
  // to_id IN (…)"); equal confidences keep the id order a walk of the live edges gives them.
  return fmt::format(
      "SELECT {}{}WHERE ce.valid_to IS NULL AND ce.id NOT IN ({}) AND ce.id IN (SELECT id FROM "
      "causal_edges WHERE from_id IN ({}) UNION SELECT id FROM causal_edges WHERE to_id IN ({})) "
      "ORDER BY ce.confidence DESC, ce.id LIMIT ?",
      store::EDGE_COLUMNS, store::EDGE_FROM, store::placeholder_list(edges), node_marks,
      node_marks);
}

namespace {

// The seed rows followed by their live neighbours, most confident first, cut to max_edges.
Result<std::vector<store::EdgeRow>> subgraph(const store::CausalStore& store,
                                             const std::vector<int64_t>& seed_ids,
                                             uint64_t max_edges) {
  // One checked-out connection serves both the seed query and the neighbour query.
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  const std::string seed_sql =
      fmt::format("SELECT {}{}WHERE ce.id IN ({})", store::EDGE_COLUMNS, store::EDGE_FROM,
                  store::placeholder_list(seed_ids.size()));
  TW_ASSIGN_OR_RETURN(auto seed_stmt, conn->prepare(seed_sql));
  for (size_t i = 0; i < seed_ids.size(); ++i)
    seed_stmt->bind(static_cast<int>(i + 1), seed_ids[i]);
  TW_ASSIGN_OR_RETURN(auto rows, collect_rows(*seed_stmt));
  // Seed ids matching no row are simply absent; with none left, there are no nodes to expand and
  // the subgraph is empty.
  if (rows.empty()) return rows;

  // The chunk ids at both ends of every seed, sorted and deduplicated so each one is bound once
  // per subquery.
  std::vector<std::string> nodes;
  for (const auto& r : rows) {
    nodes.push_back(r.from_id);
    nodes.push_back(r.to_id);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(lesson_neighbour_sql(rows.size(), nodes.size())));
  int index = 0;
  for (const auto& r : rows) stmt->bind(++index, r.id);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& node : nodes) stmt->bind(++index, node);
  }
  // Asking for max_edges neighbours (capped at kNeighbourCap) covers the case where every
  // neighbour survives the cut below.
  stmt->bind(++index, std::min(max_edges, kNeighbourCap));
  TW_ASSIGN_OR_RETURN(auto neighbours, collect_rows(*stmt));
  rows.insert(rows.end(), std::make_move_iterator(neighbours.begin()),
              std::make_move_iterator(neighbours.end()));
  // Seeds stay first, so the cut drops only neighbours. With 3 seeds and max_edges 20, up to 20
  // neighbours arrive and the first 17 are kept.
  if (rows.size() > max_edges) rows.resize(static_cast<size_t>(max_edges));
  return rows;
}

// The header is followed by decision and outcome, ellipsized to split what the 120-character line
// leaves. A 40-character header leaves 70, which splits into 35 and 35.
std::string edge_line(const store::EdgeRow& e) {
  std::string head = fmt::format("#{} {} conf={} pol={}", e.id, e.relation,
                                 numfmt::fixed(e.confidence, 2), e.outcome_polarity.value_or("?"));
  int64_t budget = kLineChars - kLineFixedChars - static_cast<int64_t>(unicode::char_count(head));
  // A header too long for the line still gets one character each for decision and outcome.
  if (budget < 3) budget = 2;
  const auto half = static_cast<size_t>(budget / 2);
  const auto rest = static_cast<size_t>(budget) - half;
  return fmt::format("{} | \"{}\" → \"{}\"", head, unicode::ellipsize(e.decision, half),
                     unicode::ellipsize(e.outcome, rest));
}

// Mean Jaccard similarity of the samples' token sets over every unordered pair.
double agreement(const std::vector<std::string>& samples) {
  std::vector<std::set<std::string>> sets;
  for (const auto& s : samples) {
    auto tokens = tokenizer::tokenize(s, false);
    sets.emplace_back(tokens.begin(), tokens.end());
  }
  double sum = 0.0;
  size_t pairs = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    for (size_t j = i + 1; j < sets.size(); ++j) {
      ++pairs;
      const auto& a = sets[i];
      const auto& b = sets[j];
      // Two empty token sets count as full agreement, which also keeps the denominator from being
      // zero.
      if (a.empty() && b.empty()) {
        sum += 1.0;
        continue;
      }
      size_t common = 0;
      for (const auto& t : a) common += b.count(t);
      // The Jaccard ratio of shared tokens to their union. For {a,b} and {b,c}, 1 shared over 3
      // gives 0.333.
      sum += static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
    }
  }
  // Fewer than two samples have no pair to compare, so the result is 0.
  return pairs ? sum / static_cast<double>(pairs) : 0.0;
}

// Runs the seeds, subgraph, listing, narrative and calibration steps in order, returning early
// with whatever report exists when a step has nothing more to add.
std::string reconstruct(const store::CausalStore& store, std::string_view topic, uint64_t max_edges,
                        uint64_t calibrate, const std::optional<llm::LlmConfig>& settings) {
  const Seeds seeds = find_seeds(store, topic);
  if (seeds.ids.empty()) {
    return fmt::format("{} 📭 No recorded causal context found for \"{}\".", seeds.mark, topic);
  }
  auto edges = subgraph(store, seeds.ids, max_edges);
  if (!edges.ok()) return fmt::format("❌ Subgraph query failed: {}", edges.error().message());

  std::vector<std::string> lines;
  for (const auto& e : *edges) lines.push_back(edge_line(e));
  std::string out = fmt::format("{} Rudada subgraph for \"{}\" ({} edge(s), max {}):\n", seeds.mark,
                                topic, edges->size(), max_edges);
  for (const auto& l : lines) {
    out += l;
    out += "\n";
  }
  if (!settings) {
    out += "\n(configure TARNWICK_LLM_* for narrative reconstruction)\n";
    return out;
  }
  // The model gets the same edge lines, without the header or the trailing newline.
  std::string subgraph_text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) subgraph_text += "\n";
    subgraph_text += lines[i];
  }
  // The narrative shown to the user runs at temperature 0.
  auto narrative = reconstruct_narrative_blocking(*settings, topic, subgraph_text, 0.0f);
  if (!narrative.ok()) {
    // A failed narrative still returns the full listing above it.
    out += "\n(narrative reconstruction failed — subgraph above is complete)\n";
    return out;
  }
  out += fmt::format("\nReconstructed lesson:\n{}\n", unicode::trim(*narrative));

  // Calibration needs at least two samples to compare, so a calibrate value of 0 or 1 requests
  // none.
  if (calibrate < 2) return out;
  std::vector<std::string> samples;
  // Up to 10 extra narratives are drawn at temperature 0.7, and failed ones are dropped. For
  // example, calibrate 25 with two failures yields 8 samples.
  for (uint64_t i = 0; i < std::min(calibrate, kMaxCalibrations); ++i) {
    auto sample = reconstruct_narrative_blocking(*settings, topic, subgraph_text, 0.7f);
    if (sample.ok()) samples.push_back(std::move(*sample));
  }
  if (samples.size() < 2) return out;
  const double a = agreement(samples);
  out += fmt::format("\nreconstruction agreement ({} samples): {}%\n", samples.size(),
                     numfmt::percent(a));
  // Below 50% mean token overlap, the narratives disagree enough to be flagged.
  if (a < 0.5) {
    out += "⚠️ low reconstruction agreement — underlying memories may be unreliable\n";
  }
  return out;
}

}  // namespace

Result<std::string> reconstruct_narrative_blocking(const llm::LlmConfig& settings,
                                                   std::string_view topic,
                                                   std::string_view subgraph_text,
                                                   float temperature) {
  // Runs the asynchronous LLM call through block_on and returns its result to the synchronous
  // caller.
  return block_on(
      [&] { return llm::reconstruct_narrative(settings, topic, subgraph_text, temperature); });
}

// Catches std::exception from the whole pipeline and turns it into an error line, so callers
// always get text.
std::string reconstruct_lesson_with_config(const store::CausalStore& store, std::string_view topic,
                                           uint64_t max_edges, uint64_t calibrate,
                                           const std::optional<llm::LlmConfig>& settings) {
  try {
    return reconstruct(store, topic, max_edges, calibrate, settings);
  } catch (const std::exception& e) {
    return fmt::format("❌ Lesson reconstruction failed: {}", e.what());
  }
}

std::string reconstruct_lesson(Memory& memory, std::string_view topic,
                               std::optional<uint64_t> max_edges,
                               std::optional<uint64_t> calibrate) {
  try {
    // Defaults are 20 edges, no calibration, and LLM settings read from the environment; empty
    // settings mean a listing only.
    return reconstruct_lesson_with_config(memory.store, topic, max_edges.value_or(kDefaultMaxEdges),
                                          calibrate.value_or(0), llm::config_from_env());
  } catch (const std::exception& e) {
    return fmt::format("❌ Lesson reconstruction failed: {}", e.what());
  }
}

}  // namespace tarnwick::memory

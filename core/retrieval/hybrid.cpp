/*
 * Answers a recall query by spreading activation through the in-memory graph and turning what it
 * reaches into fact and edge rows. Seeds come from token overlap and from the query's embedding:
 * similar facts, the cause ends of similar edges, and the nearest chunk vectors. With substring
 * matches found in the graph, they start a forward spread under memory.graph_mu. read_spread then
 * picks out fact nodes, the strongest chunks and co-activated ids. The lock is released, and
 * fact_items and edge_items load live rows from the store. Edges may be regrouped by a time window
 * named in the query.
 */
#include "core/retrieval/hybrid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/spread.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/graph_lacks_nodes.hpp"
#include "core/memory/probe.hpp"
#include "core/observability/metrics.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/bound_lists.hpp"
#include "core/retrieval/semantic_edges.hpp"
#include "core/retrieval/time_window.hpp"
#include "core/store/edges.hpp"
#include "core/store/fact_embeddings.hpp"
#include "core/store/facts.hpp"
#include "core/store/in_list.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vector_cache.hpp"
#include "core/util/phase_trace.hpp"

namespace tarnwick::retrieval {

namespace {

// Each retriever (token overlap, fact vectors, edge vectors, chunk vectors) contributes at most
// this many seeds.
constexpr size_t kSeedsPerRetriever = 16;
// The most chunks bound into one edge query. In the bound-pair form this is 1800 parameters plus
// the tag and the limit.
constexpr size_t kMaxEdgeChunks = 900;

struct ActivatedFact {
  int64_t id;
  Reach reach;
};

// Chunk ids are copied out of the graph so they stay valid after graph_mu is released.
struct ActivatedChunk {
  std::string id;
  float activation;
  Reach reach;
};

}  // namespace

SpreadReading read_spread(const hippocampus::Graph& graph, hippocampus::SpreadResult& spread,
                          size_t max_chunks, size_t coactivated_chunks) {
  SpreadReading out;
  const float threshold = graph.threshold;
  // When the spread ran at the graph's own threshold, its precomputed counts are used. Otherwise
  // every hit is re-tested against the graph threshold.
  if (spread.threshold() == threshold) {
    out.activated_nodes = spread.reached();
    out.max_hop = spread.max_hop();
  } else {
    for (const auto& node : spread.hits()) {
      if (std::fabs(node.activation) < threshold) continue;
      out.activated_nodes += 1;
      out.max_hop = std::max(out.max_hop, node.hop);
    }
  }
  std::optional<float> weakest_read;
  size_t coactivated_seen = 0;
  std::unordered_set<std::string_view> chunk_seen;
  // Co-activation alone reads past its chunk count of nodes: that much is ordered at once.
  spread.order_first(2 * coactivated_chunks + max_chunks);
  // k outlives the loop: the fact nodes from k on were not walked, and they are collected after
  // it.
  size_t k = 0;
  for (; k < spread.size(); ++k) {
    const hippocampus::SpreadHit& node = spread.at(k);
    // Once co-activation has its chunks and this node is weaker than the last chunk read, so is
    // every later one: past here only fact nodes are still read. (NaN magnitudes have no such
    // order; then every node is walked.)
    if (!spread.has_nan() && coactivated_seen >= coactivated_chunks && weakest_read &&
        std::fabs(node.activation) < *weakest_read) {
      break;
    }
    // A NaN magnitude fails this test, so NaN nodes are kept, as they are in the tail scan below.
    if (std::fabs(node.activation) < threshold) continue;
    const bool chunk = graph.is_chunk_node(node.node);
    const bool fact = graph.is_fact_node(node.node);
    // With coactivated_chunks 2, the nodes fact, chunk, fact, chunk, chunk push the first four
    // ids. Non-chunk nodes are pushed too, but only chunks count toward the quota.
    if (coactivated_seen < coactivated_chunks) {
      out.coactivated.push_back(node.node);
      if (chunk) ++coactivated_seen;
    }
    // A node whose id no other node has is new unless it was just read: a node listed twice
    // lists both copies side by side.
    const auto first_of_id = [&] {
      if (graph.shares_id(node.node)) return chunk_seen.insert(graph.node_id(node.node)).second;
      return out.chunks.empty() || out.chunks.back().node != node.node;
    };
    // Fact nodes above the threshold are all kept. A chunk weaker than the max_chunks-th chunk is
    // skipped, while a chunk of equal magnitude is still read.
    if (fact) {
      out.facts.push_back(node);
    } else if (chunk && !(weakest_read && std::fabs(node.activation) < *weakest_read) &&
               first_of_id()) {
      out.chunks.push_back(node);
      // The max_chunks-th chunk fixes the magnitude cut that both the early break and later chunks
      // are tested against.
      if (out.chunks.size() == max_chunks) weakest_read = std::fabs(node.activation);
    }
  }
  // The unordered rest: its fact nodes in their order among themselves.
  std::vector<hippocampus::SpreadHit> rest;
  spread.for_each_fact_from(k, [&](const hippocampus::SpreadHit& node) {
    if (!(std::fabs(node.activation) < threshold)) rest.push_back(node);
  });
  // SpreadResult::before puts the tail facts in spread order among themselves; they then follow
  // the walked facts.
  std::sort(rest.begin(), rest.end(), hippocampus::SpreadResult::before);
  out.facts.insert(out.facts.end(), rest.begin(), rest.end());
  return out;
}

// In the bound-pair form, chunks 3 gives "(?,?),(?,?),(?,?)". The statement then takes 2*chunks
// ids and activations, then the tag if tagged, then the limit.
std::string activated_edges_sql(size_t chunks, bool tagged) {
  std::string values;
  for (size_t i = 0; i < chunks; ++i) values += i ? ",(?,?)" : "(?,?)";
  // The edges at an activated end are found through the from/to indexes, each scored by its
  // stronger activated end (an end that is not activated counts 0), then ordered as one set.
  // The scored set drives the join, so live edges are never walked in full.
  std::string sql = fmt::format(
      "WITH act(id, a) AS (VALUES {}), "
      "hit(id, s) AS (SELECT ce.id, COALESCE(ABS(act.a), 0) FROM act CROSS JOIN causal_edges ce "
      "ON ce.from_id = act.id UNION ALL SELECT ce.id, COALESCE(ABS(act.a), 0) FROM act CROSS "
      "JOIN causal_edges ce ON ce.to_id = act.id), "
      "best(id, s) AS (SELECT id, MAX(s) FROM hit GROUP BY id) "
      "SELECT {} FROM best CROSS JOIN causal_edges ce ON ce.id = best.id "
      "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
      "WHERE ce.valid_to IS NULL",
      values, store::EDGE_COLUMNS);
  if (tagged) sql += " AND ce.task_tag = ?";
  // Equal end strengths fall back to confidence and then edge id, so the LIMIT always cuts the
  // same set.
  sql += " ORDER BY best.s DESC, ce.confidence DESC, ce.id LIMIT ?";
  return sql;
}

std::string activated_edges_json_sql(bool tagged) {
  // As activated_edges_sql; the keys are never NULL and already magnitudes.
  std::string sql = fmt::format(
      "WITH act(id, a) AS MATERIALIZED (SELECT value ->> 0, value ->> 1 FROM json_each(?)), "
      "hit(id, s) AS (SELECT ce.id, act.a FROM act CROSS JOIN causal_edges ce "
      "ON ce.from_id = act.id UNION ALL SELECT ce.id, act.a FROM act CROSS "
      "JOIN causal_edges ce ON ce.to_id = act.id), "
      "best(id, s) AS (SELECT id, MAX(s) FROM hit GROUP BY id) "
      "SELECT {} FROM best CROSS JOIN causal_edges ce ON ce.id = best.id "
      "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
      "WHERE ce.valid_to IS NULL",
      store::EDGE_COLUMNS);
  if (tagged) sql += " AND ce.task_tag = ?";
  sql += " ORDER BY best.s DESC, ce.confidence DESC, ce.id LIMIT ?";
  return sql;
}

std::optional<std::string> activated_chunks_json(
    const std::vector<std::pair<std::string_view, double>>& chunks) {
  std::string out = "[";
  out.reserve(chunks.size() * 40 + 2);
  for (const auto& [id, a] : chunks) {
    for (char c : id) {
      // Ids are written without escaping. Any id with a control, non-ASCII, quote or backslash
      // byte makes the whole list nullopt, and the caller falls back to bound pairs.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
    }
    // The bits of a non-negative double order like its value.
    const int64_t key = std::isnan(a) ? 0 : std::bit_cast<int64_t>(std::fabs(a));
    if (out.size() > 1) out += ',';
    out += "[\"";
    out += id;
    out += "\",";
    out += std::to_string(key);
    out += ']';
  }
  out += ']';
  return out;
}

namespace {

// The 16 chunks whose vectors lie closest to `v`, whatever their similarity; equal (and
// incomparable) similarities keep chunk-id order.
Result<std::vector<std::string>> chunk_vector_seeds(const store::CausalStore& store,
                                                    const std::vector<float>& v) {
  // Every cached chunk vector is scored against the query, so the cost grows with the chunk count,
  // not with kSeedsPerRetriever.
  TW_ASSIGN_OR_RETURN(auto chunks, store::VectorCache::of(store)->chunks());
  std::vector<const store::CachedVector*> vectors;
  vectors.reserve(chunks->size());
  for (const auto& c : *chunks) vectors.push_back(&c->vector);
  std::vector<double> scores(vectors.size());
  store::score_vectors(v, vectors, scores);
  std::vector<size_t> order(vectors.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  std::vector<std::string> ids;
  for (size_t i = 0; i < order.size() && i < kSeedsPerRetriever; ++i) {
    ids.push_back((*chunks)[order[i]]->id);
  }
  return ids;
}

void gather_semantic_seeds(memory::Memory& memory, std::string_view query,
                           std::optional<std::string_view> task_tag,
                           std::optional<std::string_view> scope, std::vector<Seed>& seeds) {
  auto embedded = memory::embed_query_blocking(query);
  // Without an embedding (a failure or an empty result), no semantic seeds are added and no
  // semantic count is recorded.
  if (!embedded.ok() || !embedded->has_value()) return;
  const std::vector<float>& v = **embedded;
  uint64_t added = 0;
  std::optional<std::string> scope_text;
  if (scope) scope_text = std::string(*scope);
  // A retriever that fails is skipped while the others still add seeds. Ids repeated across
  // retrievers are counted here and removed later in hybrid_search.
  if (auto facts = store::semantic_search_facts(memory.store, v, scope_text, kSeedsPerRetriever);
      facts.ok()) {
    for (const auto& [fact, sim] : *facts) {
      seeds.push_back({fmt::format("fact:{}", fact.id), "semantic"});
      ++added;
    }
  }
  if (auto hits = semantic_edge_search(memory.store, v, query, task_tag, kSeedsPerRetriever);
      hits.ok()) {
    for (const auto& h : *hits) {
      // An edge seeds the graph only through its cause chunk.
      seeds.push_back({h.edge.from_id, "semantic"});
      ++added;
    }
  }
  if (auto chunks = chunk_vector_seeds(memory.store, v); chunks.ok()) {
    for (auto& id : *chunks) {
      seeds.push_back({std::move(id), "semantic-chunk"});
      ++added;
    }
  }
  observability::record_recall_seeds("semantic", added);
}

// "fact:" followed by an optional sign and ASCII digits that fit a signed 64-bit integer.
std::optional<int64_t> fact_id_of(std::string_view rest) {
  // The digits are checked first because std::from_chars accepts a leading '-' but not '+'. "+42"
  // gives 42 and "-7" gives -7, while "+-5", "-" and "12a" give nullopt.
  std::string_view digits = rest;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // Digits too large for int64, such as twenty nines, report an error and give nullopt. A parse
  // that stops early is also refused.
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return id;
}

std::vector<HybridFactItem> fact_items(const store::CausalStore& store,
                                       const std::vector<ActivatedFact>& facts,
                                       std::optional<std::string_view> scope, uint64_t limit) {
  std::vector<HybridFactItem> items;
  if (facts.empty()) return items;
  auto conn = store::checkout_connection(store);
  if (!conn.ok()) return items;
  std::vector<int64_t> ids;
  for (const auto& f : facts) ids.push_back(f.id);
  std::unordered_map<int64_t, store::FactRow> rows;
  // Ids are looked up in pieces no larger than the connection's parameter budget, so any number of
  // activated facts fits.
  for (auto piece : pieces_of<int64_t>(ids, bound_value_budget(**conn, 0))) {
    auto stmt = (*conn)->prepare(fmt::format(
        "SELECT f.id, f.key, f.value, f.scope, f.source, f.confidence, f.created_at, "
        "f.updated_at FROM agent_facts f WHERE f.valid_to IS NULL AND f.id IN ({})",
        store::placeholder_list(piece.size())));
    // A failed piece empties the whole answer rather than returning part of the facts.
    if (!stmt.ok()) return {};
    int p = 1;
    for (int64_t id : piece) (*stmt)->bind(p++, id);
    auto got = store::collect_fact_rows(**stmt);
    if (!got.ok()) return {};
    for (auto& row : *got) rows.emplace(row.id, std::move(row));
  }
  // Output follows activation order, not SQL order. Facts no longer live or outside the scope are
  // skipped and do not count toward the limit; a limit of 0 yields nothing.
  for (const auto& f : facts) {
    if (items.size() >= limit) break;
    auto it = rows.find(f.id);
    if (it == rows.end()) continue;
    if (scope && it->second.scope != *scope) continue;
    items.push_back(HybridFactItem{it->second, f.reach});
  }
  return items;
}

// A key that orders 32-bit floats totally (negative below positive, NaNs at the ends).
int32_t total_order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  // XOR with INT32_MAX flips the magnitude bits of negative floats, so larger magnitudes get
  // smaller keys: -2.0f keys below -1.0f. Scores here are fabs results, so a NaN has its sign
  // cleared, keys above every number, and sorts first.
  return bits < 0 ? static_cast<int32_t>(bits ^ INT32_MAX) : bits;
}

std::vector<HybridEdgeItem> edge_items(const store::CausalStore& store,
                                       const std::vector<ActivatedChunk>& chunks,
                                       std::optional<std::string_view> task_tag, uint64_t limit) {
  std::vector<HybridEdgeItem> items;
  if (chunks.empty()) return items;
  // Twice the limit is fetched, and at least 10, so the re-scoring below has spare rows; the
  // doubling saturates instead of overflowing. A limit of 3 fetches 10, and a limit of 20 fetches
  // 40.
  const uint64_t doubled = limit > std::numeric_limits<uint64_t>::max() / 2
                               ? std::numeric_limits<uint64_t>::max()
                               : 2 * limit;
  const uint64_t cap = std::max<uint64_t>(10, doubled);
  // Only the first 900 chunks are bound; read_spread stopped taking chunks weaker than the 900th.
  const size_t used = std::min(chunks.size(), kMaxEdgeChunks);

  std::vector<std::pair<std::string_view, double>> bound;
  bound.reserve(used);
  for (size_t i = 0; i < used; ++i) {
    bound.emplace_back(chunks[i].id, static_cast<double>(chunks[i].activation));
  }
  const std::optional<std::string> json = activated_chunks_json(bound);

  auto conn = store::checkout_connection(store);
  if (!conn.ok()) return items;
  // Usually one cached statement; ids it cannot carry go one bound pair each, prepared anew.
  std::optional<store::CachedStatement> cached;
  std::optional<store::Statement> owned;
  if (json) {
    static const std::string kUntagged = activated_edges_json_sql(false);
    static const std::string kTagged = activated_edges_json_sql(true);
    auto got = (*conn)->prepare(task_tag ? kTagged : kUntagged);
    if (!got.ok()) return items;
    cached.emplace(std::move(*got));
  } else {
    // The bound-pair SQL text depends on the chunk count, so it is prepared uncached.
    auto got = (*conn)->prepare_uncached(activated_edges_sql(used, task_tag.has_value()));
    if (!got.ok()) return items;
    owned.emplace(std::move(*got));
  }
  store::Statement& stmt = cached ? **cached : *owned;
  int p = 1;
  if (json) {
    stmt.bind(p++, *json);
  } else {
    for (const auto& [id, a] : bound) {
      stmt.bind(p++, id);
      stmt.bind(p++, a);
    }
  }
  if (task_tag) stmt.bind(p++, *task_tag);
  // The limit is bound last, after the optional tag, in the order the clauses appear in the SQL.
  stmt.bind(p, cap);
  std::vector<store::EdgeRow> edges;
  for (;;) {
    auto row = stmt.step();
    // These returns happen before any item is added, so a failed query yields no edges at all.
    if (!row.ok()) return items;
    if (!*row) break;
    auto edge = store::read_edge_row(stmt);
    if (!edge.ok()) return items;
    edges.push_back(std::move(*edge));
  }
  std::vector<int64_t> ids;
  for (const auto& e : edges) ids.push_back(e.id);
  // Every fetched edge is queued for its access bump, including edges later cut by the limit.
  store.note_access(ids);

  std::unordered_map<std::string_view, const ActivatedChunk*> by_id;
  // The lookup covers every activated chunk, not only the bound ones, so an edge is scored by its
  // stronger end among all of them. On a duplicate id the first entry wins.
  for (const auto& c : chunks) by_id.emplace(c.id, &c);
  struct Scored {
    float score;
    const Reach* reach;
    size_t index;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < edges.size(); ++i) {
    float score = 0.0f;
    const Reach* reach = nullptr;
    if (auto it = by_id.find(edges[i].from_id); it != by_id.end()) {
      score = std::fabs(it->second->activation);
      reach = &it->second->reach;
    }
    if (auto it = by_id.find(edges[i].to_id); it != by_id.end()) {
      const float a = std::fabs(it->second->activation);
      // The effect end takes over only when strictly stronger, so on equal magnitudes the cause
      // end's reach is reported.
      if (!reach || a > score) {
        score = a;
        reach = &it->second->reach;
      }
    }
    scored.push_back({score, reach, i});
  }
  // The sort is stable, so equal scores keep the order the query returned.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  for (const auto& s : scored) {
    if (items.size() >= limit) break;
    // An edge with neither end activated gets a default Reach.
    items.push_back(HybridEdgeItem{std::move(edges[s.index]), s.reach ? *s.reach : Reach{}});
  }
  return items;
}

}  // namespace

std::optional<HybridResult> hybrid_search(memory::Memory& memory, std::string_view query,
                                          std::optional<std::string_view> task_tag,
                                          std::optional<std::string_view> scope, uint64_t limit) {
  // Tokenises the query and runs the full search.
  return hybrid_search(memory, query, tokenizer::tokenize(query, true), task_tag, scope, limit);
}

std::optional<HybridResult> hybrid_search(memory::Memory& memory, std::string_view query,
                                          const std::vector<std::string>& tokens,
                                          std::optional<std::string_view> task_tag,
                                          std::optional<std::string_view> scope, uint64_t limit) {
  {
    // Both steps run before the graph check. Pending direct writes are probed, and a stale graph
    // starts refreshing in the background; this call does not wait for the refresh.
    const phase_trace::Scope probe(phase_trace::kBypassProbe);
    memory::probe_bypass_writes(memory);
  }
  {
    const phase_trace::Scope stale(phase_trace::kStaleCheck);
    memory::refresh_graph_in_background_if_stale(memory);
  }

  // Without a usable graph the call declines after gathering; the token seeds are then only
  // counted, not ranked. A graph that becomes usable meanwhile is used by the next call.
  bool graph_usable = false;
  {
    // This usable check is only a snapshot. The state is checked again under the lock before the
    // spread.
    std::lock_guard lock(memory.graph_mu);
    graph_usable = memory.graph.state == memory::GraphState::kBuilt && memory.graph.graph &&
                   memory.graph.graph->node_count > 0;
  }

  HybridResult result;
  std::vector<Seed> seeds;
  std::optional<phase_trace::Scope> token_seeds(phase_trace::kTokenSeeds);
  // An empty token list gives no token seeds. When the graph is unusable the overlap is only
  // counted; otherwise the ranked ids become seeds.
  if (tokens.empty()) {
    observability::record_recall_seeds("bm25", 0);
  } else if (!graph_usable) {
    if (auto n = token_overlap_seed_count(memory.store, tokens, scope, kSeedsPerRetriever);
        n.ok()) {
      observability::record_recall_seeds("bm25", *n);
    }
  } else if (auto ids = token_overlap_seeds(memory.store, tokens, scope, kSeedsPerRetriever);
             ids.ok()) {
    for (auto& id : *ids) seeds.push_back({std::move(id), "bm25"});
    observability::record_recall_seeds("bm25", ids->size());
  }
  token_seeds.reset();
  {
    const phase_trace::Scope semantic(phase_trace::kSemanticSeeds);
    // This runs even without a usable graph, so the semantic count is recorded either way.
    gather_semantic_seeds(memory, query, task_tag, scope, seeds);
  }
  if (!graph_usable) return std::nullopt;

  std::unordered_set<std::string> seen;
  // The first seed of each id is kept, so a token seed wins over a semantic seed with the same id.
  for (auto& s : seeds) {
    if (seen.insert(s.id).second) result.seeds.push_back(std::move(s));
  }
  std::vector<std::string> seed_ids;
  for (const auto& s : result.seeds) seed_ids.push_back(s.id);

  // The check is repeated after taking rebuild_lock, because a concurrent rebuild may already have
  // added the nodes. A caller that finds the lock taken carries on with the current graph instead
  // of waiting.
  if (memory::graph_lacks_nodes(memory, seed_ids)) {
    std::unique_lock rebuild(memory.rebuild_lock, std::try_to_lock);
    if (rebuild.owns_lock() && memory::graph_lacks_nodes(memory, seed_ids)) {
      memory::rebuild_graph(memory);
    }
  }

  std::vector<ActivatedFact> facts;
  std::vector<ActivatedChunk> chunks;
  std::vector<std::string> coactivated;
  {
    std::unique_lock lock(memory.graph_mu, std::defer_lock);
    {
      const phase_trace::Scope wait(phase_trace::kGraphWait);
      lock.lock();
    }
    // The graph may have changed since the snapshot above, so its state is checked again under
    // graph_mu.
    if (memory.graph.state != memory::GraphState::kBuilt || !memory.graph.graph) {
      return std::nullopt;
    }
    hippocampus::Graph& graph = *memory.graph.graph;
    if (graph.node_count == 0) return std::nullopt;

    std::optional<std::string> tag;
    if (task_tag) tag = std::string(*task_tag);
    std::optional<phase_trace::Scope> seed_search(phase_trace::kSeedSearch);
    std::vector<uint32_t> seed_nodes = hippocampus::find_seed_nodes(graph, query, tag);
    // The substring seeds come ascending; the few retriever seeds join after them once each.
    const auto found = static_cast<std::ptrdiff_t>(seed_nodes.size());
    seed_nodes.reserve(seed_nodes.size() + seed_ids.size());
    // With substring seeds {2, 5, 9} and retriever ids resolving to 5, 7, 7, only 7 is appended:
    // the binary search finds 5, and the linear scan finds the second 7.
    for (const auto& id : seed_ids) {
      auto node = graph.find(id);
      if (!node || std::binary_search(seed_nodes.begin(), seed_nodes.begin() + found, *node) ||
          std::find(seed_nodes.begin() + found, seed_nodes.end(), *node) != seed_nodes.end()) {
        continue;
      }
      seed_nodes.push_back(*node);
    }
    seed_search.reset();
    if (seed_nodes.empty()) return std::nullopt;

    std::optional<phase_trace::Scope> spreading(phase_trace::kSpread);
    hippocampus::SpreadResult activated =
        hippocampus::spread(graph, seed_nodes, hippocampus::Direction::kForward, true);
    spreading.reset();
    if (activated.empty()) return std::nullopt;
    const phase_trace::Scope reading(phase_trace::kReadSpread);

    // The edge step reads the first kMaxEdgeChunks chunks and scores its edges by their ends
    // among all chunks; a chunk past those that is weaker than the last of them can neither
    // score nor explain an edge, so chunks stop there (equal magnitudes are kept).
    const SpreadReading read =
        read_spread(graph, activated, kMaxEdgeChunks, memory::kCoactivationIdsUsed);
    result.activated_nodes = read.activated_nodes;
    result.max_hop = read.max_hop;
    coactivated.reserve(read.coactivated.size());
    for (uint32_t node : read.coactivated) coactivated.push_back(graph.node_id(node));
    const auto reach_of = [&graph](const hippocampus::SpreadHit& node) {
      Reach reach{node.hop, std::nullopt, std::nullopt};
      // Only hits reached over an edge kind up to 6 report the kind name and the text of their
      // source node. Hits with no kind or a higher kind keep just the hop.
      if (node.kind != hippocampus::SpreadHit::kNoKind && node.kind <= 6) {
        reach.via_kind = std::string(hippocampus::kind_name(*node.edge_kind()));
        reach.via_text = graph.node_texts[node.source];
      }
      return reach;
    };
    std::unordered_set<int64_t> fact_seen;
    for (const auto& node : read.facts) {
      // substr(5) drops the first five characters of the node id before parsing. Ids that fail to
      // parse, or that repeat an earlier fact, are skipped.
      auto fid = fact_id_of(std::string_view(graph.node_id(node.node)).substr(5));
      if (fid && fact_seen.insert(*fid).second) facts.push_back({*fid, reach_of(node)});
    }
    chunks.reserve(read.chunks.size());
    for (const auto& node : read.chunks) {
      chunks.push_back({graph.node_id(node.node), node.activation, reach_of(node)});
    }
  }
  // This runs after graph_mu is released, with ids that were copied out while it was held.
  memory::record_coactivations(memory, coactivated);

  {
    const phase_trace::Scope loading(phase_trace::kFactItems);
    result.facts = fact_items(memory.store, facts, scope, limit);
  }
  {
    const phase_trace::Scope loading(phase_trace::kEdgeItems);
    result.edges = edge_items(memory.store, chunks, task_tag, limit);
  }

  // With window [10, 20] and event times 25, 15, 12 in activation order, the result is 15, 12, 25:
  // in-window edges come first, newest first within each group. This replaces the activation
  // order; only equal times keep it.
  if (auto window = parse_time_window(query); window && result.edges.size() >= 2) {
    const auto inside = [&](const HybridEdgeItem& e) {
      return window->start <= e.edge.event_time && e.edge.event_time <= window->end;
    };
    std::stable_sort(result.edges.begin(), result.edges.end(),
                     [&](const HybridEdgeItem& a, const HybridEdgeItem& b) {
                       const bool ia = inside(a);
                       const bool ib = inside(b);
                       if (ia != ib) return ia;
                       return a.edge.event_time > b.edge.event_time;
                     });
  }

  // The call declines when both loads came back empty, including when both failed.
  if (result.facts.empty() && result.edges.empty()) return std::nullopt;
  return result;
}

}  // namespace tarnwick::retrieval

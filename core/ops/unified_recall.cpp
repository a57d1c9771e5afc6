/*
 * Runs one recall. It tokenises the query once, tries hybrid_search, and if that yields nothing
 * uses the fallback; either path produces a RecallTrace of ranked facts and edges, provenance
 * labels, hop counts and metrics, followed by an audit row carrying the latency. The fallback
 * embeds the query, searches facts and edges semantically or by BM25 for each kind separately,
 * widens the primary edges by up to two rings of neighbours, fuses the three key lists by
 * reciprocal rank and keeps ranks within the limit. The keys "fact:<id>" and "causal:<id>" link
 * the fused ranking back to rows.
 */
#include "core/ops/unified_recall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/hippocampus/seeds.hpp"
#include "core/memory/blocking.hpp"
#include "core/observability/metrics.hpp"
#include "core/ops/recall_audit.hpp"
#include "core/ops/rrf.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/bound_lists.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/retrieval/semantic_edges.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/fact_embeddings.hpp"
#include "core/store/facts.hpp"
#include "core/store/in_list.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/phase_trace.hpp"

namespace tarnwick::ops {

namespace {

using store::EdgeRow;
using store::FactRow;

// These keys are shared by the provenance map, the fusion lists and the rank table. The prefixes
// keep a fact and an edge with the same id apart.
std::string fact_key(int64_t id) { return fmt::format("fact:{}", id); }
std::string edge_key(int64_t id) { return fmt::format("causal:{}", id); }

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

RecallTrace from_hybrid(retrieval::HybridResult hybrid) {
  RecallTrace trace;
  trace.mode = "spread";
  // hop_counts is sized to max_hop+1; count_hop grows it if an item reports a deeper hop.
  trace.hop_counts.assign(static_cast<size_t>(hybrid.max_hop) + 1, 0);
  const auto count_hop = [&](uint8_t hop) {
    if (hop >= trace.hop_counts.size()) trace.hop_counts.resize(static_cast<size_t>(hop) + 1, 0);
    trace.hop_counts[hop] += 1;
  };
  const auto label = [](const retrieval::Reach& r) {
    return hippocampus::provenance_label(r.hop, opt_view(r.via_kind), opt_view(r.via_text));
  };
  // One rank sequence runs through facts and then edges: with 3 facts and 2 edges, the facts get 1
  // to 3 and the edges 4 and 5.
  uint64_t rank = 0;
  for (auto& item : hybrid.facts) {
    trace.provenance[fact_key(item.fact.id)] = label(item.reach);
    count_hop(item.reach.hop);
    // Hop 0 is counted as a seed; every deeper hop counts as spread.
    observability::record_recall_result("facts", item.reach.hop == 0 ? "seed" : "spread");
    trace.facts.emplace_back(++rank, std::move(item.fact));
  }
  for (auto& item : hybrid.edges) {
    trace.provenance[edge_key(item.edge.id)] = label(item.reach);
    count_hop(item.reach.hop);
    observability::record_recall_result("causal", item.reach.hop == 0 ? "seed" : "spread");
    trace.edges.emplace_back(++rank, std::move(item.edge));
  }
  observability::observe_activated_nodes(hybrid.activated_nodes);
  trace.seeds = std::move(hybrid.seeds);
  trace.activated_nodes = hybrid.activated_nodes;
  trace.max_hop = hybrid.max_hop;
  return trace;
}

// Steps until there are no more rows; the first error from step or from reading a row is returned
// in place of the rows.
Result<std::vector<EdgeRow>> read_edges(store::Statement& stmt) {
  std::vector<EdgeRow> rows;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return rows;
    TW_ASSIGN_OR_RETURN(auto edge, store::read_edge_row(stmt));
    rows.push_back(std::move(edge));
  }
}

// Live edges (not among `excluded`) with an end among `chunks`, in id order; with `distill_only`
// only those discovered by distillation. The lists are cut into pieces the statement can bind.
Result<std::vector<EdgeRow>> edges_touching(store::Connection& conn,
                                            const std::vector<std::string>& chunks,
                                            const std::unordered_set<int64_t>& excluded,
                                            bool distill_only) {
  std::vector<EdgeRow> out;
  std::unordered_set<int64_t> taken;
  for (auto piece : retrieval::pieces_of<std::string>(
           chunks, retrieval::bound_value_budget(conn, 0) / 2)) {
    const std::string marks = store::placeholder_list(piece.size());
    std::string sql = fmt::format(
        "SELECT {}{}WHERE ce.valid_to IS NULL AND ce.id IN (SELECT id FROM causal_edges WHERE "
        "from_id IN ({}) UNION SELECT id FROM causal_edges WHERE to_id IN ({}))",
        store::EDGE_COLUMNS, store::EDGE_FROM, marks, marks);
    // Appended after the IN subquery's closing parenthesis, so it narrows the outer WHERE.
    if (distill_only) sql += " AND ce.discovered_by = 'distill'";
    sql += " ORDER BY ce.id";
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
    int p = 1;
    for (const auto& c : piece) stmt->bind(p++, c);
    for (const auto& c : piece) stmt->bind(p++, c);
    TW_ASSIGN_OR_RETURN(auto rows, read_edges(*stmt));
    for (auto& e : rows) {
      // taken drops an edge already returned by an earlier piece, which happens when its two ends
      // fall in different pieces.
      if (excluded.count(e.id) || !taken.insert(e.id).second) continue;
      out.push_back(std::move(e));
    }
  }
  // Pieces each come in id order; together they must too.
  std::stable_sort(out.begin(), out.end(),
                   [](const EdgeRow& a, const EdgeRow& b) { return a.id < b.id; });
  return out;
}

// How many times each token occurs in the query.
using TokenCounts = std::unordered_map<std::string_view, uint64_t>;

TokenCounts count_tokens(const std::vector<std::string>& tokens) {
  TokenCounts counts;
  for (const auto& t : tokens) ++counts[t];
  return counts;
}

// The query's tokens (repeats included) found among the edge's: each distinct edge token adds
// its number of occurrences in the query, so the cost follows the edge, not the query.
uint64_t token_overlap(const TokenCounts& query_counts, const EdgeRow& e) {
  // Decision and outcome are tokenised together, and the set collapses repeats within the edge.
  // For example, the query "disk full disk" counts disk=2 and full=1; an edge with tokens {disk,
  // error} scores 2.
  const auto tokens = tokenizer::tokenize(fmt::format("{} {}", e.decision, e.outcome), true);
  const std::unordered_set<std::string_view> set(tokens.begin(), tokens.end());
  uint64_t n = 0;
  for (std::string_view t : set) {
    if (auto it = query_counts.find(t); it != query_counts.end()) n += it->second;
  }
  return n;
}

void order_by_overlap(std::vector<std::pair<uint64_t, EdgeRow>>& ring) {
  std::stable_sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    // Ties on overlap go to the higher confidence; the stable sort keeps id order after that.
    return a.second.confidence > b.second.confidence;
  });
}

void add_chunk(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
               const std::string& id) {
  // Keeps each chunk once, in order of first appearance.
  if (seen.insert(id).second) list.push_back(id);
}

// One ring of neighbours around the primary edges' chunks, then distilled edges one ring further
// that share a query token; ordered by shared tokens, then confidence; at most `cand`.
Result<std::vector<EdgeRow>> expand(const store::CausalStore& store,
                                    const std::vector<std::string>& tokens,
                                    const std::vector<EdgeRow>& primary, uint64_t cand) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));

  std::vector<std::string> seeds;
  std::unordered_set<std::string> seen;
  std::unordered_set<int64_t> excluded;
  // Only live edges yield ends. A primary edge closed since the search adds no chunks but is still
  // excluded.
  TW_ASSIGN_OR_RETURN(auto ends, conn->prepare("SELECT from_id, to_id FROM causal_edges "
                                               "WHERE id = ?1 AND valid_to IS NULL"));
  for (const auto& e : primary) {
    excluded.insert(e.id);
    // The one prepared statement is reset before each rebinding and reused for every primary edge.
    ends->reset();
    ends->bind(1, e.id);
    TW_ASSIGN_OR_RETURN(bool row, ends->step());
    if (!row) continue;
    TW_ASSIGN_OR_RETURN(std::string from, ends->get_text(0));
    TW_ASSIGN_OR_RETURN(std::string to, ends->get_text(1));
    add_chunk(seeds, seen, from);
    add_chunk(seeds, seen, to);
  }
  // With no live primary edge there is nothing to widen, so no expansion is returned.
  if (seeds.empty()) return std::vector<EdgeRow>();

  TW_ASSIGN_OR_RETURN(auto first, edges_touching(*conn, seeds, excluded, false));
  const TokenCounts query_counts = count_tokens(tokens);
  std::vector<std::pair<uint64_t, EdgeRow>> ring1;
  std::vector<std::pair<uint64_t, EdgeRow>> ring2;
  if (!first.empty()) {
    std::vector<std::string> ring_chunks;
    std::unordered_set<std::string> ring_seen;
    for (const auto& e : first) {
      // Ring-1 edges are added to excluded so that ring 2 cannot return them again.
      excluded.insert(e.id);
      add_chunk(ring_chunks, ring_seen, e.from_id);
      add_chunk(ring_chunks, ring_seen, e.to_id);
    }
    TW_ASSIGN_OR_RETURN(auto second, edges_touching(*conn, ring_chunks, excluded, true));
    for (auto& e : second) {
      const uint64_t overlap = token_overlap(query_counts, e);
      // Ring 2 keeps only edges that share at least one query token; ring 1 keeps every edge.
      if (overlap >= 1) ring2.emplace_back(overlap, std::move(e));
    }
  }
  for (auto& e : first) {
    const uint64_t overlap = token_overlap(query_counts, e);
    ring1.emplace_back(overlap, std::move(e));
  }
  order_by_overlap(ring1);
  order_by_overlap(ring2);
  std::vector<EdgeRow> out;
  // Ring 1 fills first, and ring 2 gets only the room left under cand. The break leaves only the
  // inner loop, but the check stops ring 2 at once once the cap is reached.
  for (auto* ring : {&ring1, &ring2}) {
    for (auto& [overlap, e] : *ring) {
      if (out.size() >= cand) break;
      out.push_back(std::move(e));
    }
  }
  std::vector<int64_t> ids;
  for (const auto& e : out) ids.push_back(e.id);
  // Access is noted only for the edges actually returned, not for every candidate.
  store.note_access(ids);
  return out;
}

RecallTrace fallback(memory::Memory& memory, std::string_view query,
                     const std::vector<std::string>& tokens,
                     std::optional<std::string_view> task_tag,
                     std::optional<std::string_view> scope, uint64_t limit) {
  const auto& store = memory.store;
  // Doubling saturates instead of wrapping. cand is then at least 10: limit 3 gives 10, limit 20
  // gives 40.
  const uint64_t doubled = limit > std::numeric_limits<uint64_t>::max() / 2
                               ? std::numeric_limits<uint64_t>::max()
                               : 2 * limit;
  const uint64_t cand64 = std::max<uint64_t>(10, doubled);
  const auto cand = static_cast<size_t>(std::min<uint64_t>(cand64, SIZE_MAX));

  const auto bm25_facts = [&] {
    auto r = store::search_facts_bm25(store, tokens, scope, cand);
    // A failed search counts as no results; its error is dropped.
    return r.ok() ? std::move(*r) : std::vector<FactRow>();
  };
  const auto bm25_edges = [&] {
    auto r = retrieval::bm25_edge_search(store, task_tag, tokens, cand);
    return r.ok() ? std::move(*r) : std::vector<EdgeRow>();
  };

  RecallTrace trace;
  std::vector<FactRow> facts;
  std::vector<EdgeRow> edges;
  auto embedded = memory::embed_query_blocking(query);
  // A failed or empty embedding sends both kinds to BM25.
  if (!embedded.ok() || !embedded->has_value()) {
    facts = bm25_facts();
    edges = bm25_edges();
    trace.mode = "bm25";
  } else {
    const std::vector<float>& v = **embedded;
    std::optional<std::string> scope_text;
    if (scope) scope_text = std::string(*scope);
    bool facts_from_bm25 = false;
    bool edges_from_bm25 = false;
    // An empty or failed semantic result falls back to BM25 for that kind alone.
    if (auto r = store::semantic_search_facts(store, v, scope_text, cand); r.ok() && !r->empty()) {
      for (auto& [fact, sim] : *r) facts.push_back(std::move(fact));
    } else {
      facts = bm25_facts();
      facts_from_bm25 = true;
    }
    if (auto r = retrieval::semantic_edge_search(store, v, query, task_tag, cand);
        r.ok() && !r->empty()) {
      for (auto& hit : *r) edges.push_back(std::move(hit.edge));
    } else {
      edges = bm25_edges();
      edges_from_bm25 = true;
    }
    // The mode is "semantic" whenever at least one kind came from semantic search.
    trace.mode = facts_from_bm25 && edges_from_bm25 ? "bm25" : "semantic";
  }

  std::unordered_map<int64_t, EdgeRow> table;
  // The table holds the primary edges; the expansion adds only ids not already present.
  for (const auto& e : edges) table.emplace(e.id, e);
  std::vector<std::string> expansion_keys;
  if (!edges.empty()) {
    // A failed expansion is ignored, and the primary edges stand alone.
    auto expanded = expand(store, tokens, edges, cand64);
    if (expanded.ok()) {
      for (auto& e : *expanded) {
        if (table.count(e.id)) continue;
        expansion_keys.push_back(edge_key(e.id));
        table.emplace(e.id, std::move(e));
      }
    }
  }

  std::vector<std::string> fact_keys;
  for (const auto& f : facts) fact_keys.push_back(fact_key(f.id));
  std::vector<std::string> primary_keys;
  for (const auto& e : edges) primary_keys.push_back(edge_key(e.id));
  // An item at position r of any list gets 1/(r+61). A fact and a primary edge both first score
  // 1/61 each and tie, and the fact is ranked first because it was seen first.
  const auto fused = reciprocal_rank_fusion({fact_keys, primary_keys, expansion_keys});
  std::unordered_map<std::string, uint64_t> rank;
  // Ranks are 1-based positions in the fused order.
  for (size_t i = 0; i < fused.size(); ++i) rank.emplace(fused[i].first, i + 1);

  for (auto& f : facts) {
    // Every fact key and every table key was placed in one of the fused lists, so at() finds each
    // of them.
    const uint64_t r = rank.at(fact_key(f.id));
    // Facts and edges compete for the same ranks, so at most limit distinct keys survive across
    // both kinds.
    if (r <= limit) trace.facts.emplace_back(r, std::move(f));
  }
  for (auto& [id, e] : table) {
    const uint64_t r = rank.at(edge_key(id));
    if (r <= limit) trace.edges.emplace_back(r, std::move(e));
  }
  // The table is unordered, so the kept edges are sorted by rank. Facts already follow rank order,
  // since each fact's score comes from its position in one list.
  std::sort(trace.edges.begin(), trace.edges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [r, f] : trace.facts) {
    trace.provenance[fact_key(f.id)] = "[seed]";
    observability::record_recall_result("facts", "seed");
  }
  for (const auto& [r, e] : trace.edges) {
    trace.provenance[edge_key(e.id)] = "[seed]";
    observability::record_recall_result("causal", "seed");
  }
  // Every fallback result is a seed, so there is a single hop-0 count.
  trace.hop_counts = {static_cast<uint64_t>(trace.facts.size() + trace.edges.size())};
  return trace;
}

}  // namespace

RecallTrace unified_recall(memory::Memory& memory, std::string_view query,
                           std::optional<std::string_view> task_tag,
                           std::optional<std::string_view> scope, uint64_t limit) {
  // The timer covers the search and the fallback but not the audit write.
  const clock::Timer timer;
  // Bookkeeping writes (access-count bumps, audit rows) never hold a recall up; nothing a recall
  // reads depends on them, and every other check-out writes them first.
  const store::NoWaitBookkeeping no_wait;
  // The query is tokenised once for every stage that reads its tokens.
  const auto tokens = tokenizer::tokenize(query, true);
  RecallTrace trace;
  // An empty result from hybrid_search selects the fallback.
  if (auto hybrid = retrieval::hybrid_search(memory, query, tokens, task_tag, scope, limit)) {
    trace = from_hybrid(std::move(*hybrid));
  } else {
    const phase_trace::Scope fallback_phase(phase_trace::kFallback);
    trace = fallback(memory, query, tokens, task_tag, scope, limit);
  }
  // Nanoseconds are converted to milliseconds and truncated: 2.7 ms is recorded as 2.
  const double elapsed_ms = static_cast<double>(timer.elapsed_ns()) / 1e9 * 1000.0;
  const auto latency_ms = static_cast<int64_t>(elapsed_ms);

  const phase_trace::Scope audit(phase_trace::kAudit);
  // The audit runs after the latency is taken, so its own cost is not included.
  write_recall_audit(memory.store, query, task_tag, memory.server_label, trace, latency_ms);
  return trace;
}

}  // namespace tarnwick::ops

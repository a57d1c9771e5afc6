// Multi-hop walks over causal edges (backward from an outcome, forward from decisions) and the
// plain cosine search over stored edge vectors. Every function checks out its own pooled
// connection and is safe from any thread; returned edges are queued for their access bump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retrieval/edge_hit.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// One edge of a chain. hop counts from 1 at the chain's start; chain_confidence is the product of
// this hop's confidence and those of every hop before it.
struct ChainHop {
  uint64_t hop = 0;
  int64_t edge_id = 0;
  std::string from_id;
  std::string from_text;  // empty when the chunk cannot be read
  std::string to_id;
  std::string to_text;  // empty when the chunk cannot be read
  std::string relation;
  double confidence = 0.0;
  std::optional<std::string> polarity;
  double chain_confidence = 0.0;
};

using Chain = std::vector<ChainHop>;

// Walks never go deeper than this, whatever the caller asks for.
inline constexpr uint64_t kMaxChainDepth = 10;
// Rows one walk may visit before it stops (the walk goes deepest-first).
inline constexpr int64_t kChainRowBudget = 50000;
// Chains one query returns at most.
inline constexpr int64_t kMaxChains = 50;
// The confidence floor of forward walks.
inline constexpr double kForwardMinConfidence = 0.3;

// max_depth cut to kMaxChainDepth; min_confidence to [0, 1] (NaN reads as 0).
uint64_t clamp_chain_depth(uint64_t max_depth);
double clamp_min_confidence(double min_confidence);

// (cause text, effect text) of one hop; a missing chunk row is an error.
[[nodiscard]] Result<std::pair<std::string, std::string>> hop_end_texts(Connection& conn,
                                                                        std::string_view from_id,
                                                                        std::string_view to_id);

// Chains of two or more hops that lead back from a live edge whose effect text matches
// LIKE "%outcome_text%", every hop and every running product at least min_confidence; no node
// appears twice on one chain. At most 50, deepest first, then by chain confidence.
[[nodiscard]] Result<std::vector<Chain>> query_cause_chains(const CausalStore& store,
                                                            std::string_view outcome_text,
                                                            uint64_t max_depth,
                                                            double min_confidence);

// Where a forward walk starts: the edges leaving the given decision chunks, or the edges whose
// decision text matches a LIKE pattern.
struct ForwardSeeds {
  enum class Kind { kDecisionIds, kDecisionTextLike };
  Kind kind = Kind::kDecisionIds;
  std::vector<std::string> values;  // chunk ids, or exactly one LIKE pattern
};

// Every chain of one or more causal hops (associations and no_effect edges excluded) that leaves
// the seeds, each hop and running product at least 0.3, no node twice on one chain. At most 50,
// deepest first, then by chain confidence; each prefix of a walk is a chain of its own.
[[nodiscard]] Result<std::vector<Chain>> query_forward_chains(const CausalStore& store,
                                                              const ForwardSeeds& seeds,
                                                              uint64_t max_depth);
// The same two walks with text seeds found by scanning every chunk text in the database instead
// of through the store's in-memory copy, and id seeds found by walking every live edge: the
// references the fast forms are held to.
[[nodiscard]] Result<std::vector<Chain>> query_cause_chains_scan(const CausalStore& store,
                                                                 std::string_view outcome_text,
                                                                 uint64_t max_depth,
                                                                 double min_confidence);
// query_cause_chains (or its scan with `scan`) under another row budget, for tests of the budget.
[[nodiscard]] Result<std::vector<Chain>> query_cause_chains_budget(const CausalStore& store,
                                                                   std::string_view outcome_text,
                                                                   uint64_t max_depth,
                                                                   double min_confidence,
                                                                   int64_t row_budget, bool scan);
[[nodiscard]] Result<std::vector<Chain>> query_forward_chains_scan(const CausalStore& store,
                                                                   const ForwardSeeds& seeds,
                                                                   uint64_t max_depth);

// Reads which chunks the store's edges leave and enter (what backward walks consult to leave out
// seeds that lead nowhere) now instead of on the first walk.
[[nodiscard]] Status warm_edge_ends(const CausalStore& store);

// query_forward_chains from decision chunk ids; no ids gives no chains and touches nothing.
[[nodiscard]] Result<std::vector<Chain>> forward_chains_from_decisions(
    const CausalStore& store, std::span<const std::string> decision_ids, uint64_t max_depth);

// Cosine of `query` with the vector of every live edge that has one, best first (ties by edge id;
// NaN scores last), at most `limit` hits.
[[nodiscard]] Result<std::vector<retrieval::EdgeHit>> semantic_search_edges(
    const CausalStore& store, std::span<const float> query, size_t limit);

}  // namespace tarnwick::store

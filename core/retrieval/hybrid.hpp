// Hybrid retrieval: seeds from the token index and from vectors, spread forward over the Memory's
// cached graph, read back as live facts and causal edges with how each was reached. Safe from any
// thread; several calls may run at once on one Memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hippocampus/spread.hpp"
#include "core/memory/memory.hpp"
#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::retrieval {

// How spreading activation reached an item's graph node.
struct Reach {
  uint8_t hop = 0;                      // 0 for a seed
  std::optional<std::string> via_kind;  // the kind of the edge that brought the activation
  std::optional<std::string> via_text;  // the text of the node at its other end
};

struct HybridFactItem {
  store::FactRow fact;
  Reach reach;
};

struct HybridEdgeItem {
  store::EdgeRow edge;
  Reach reach;
};

struct Seed {
  std::string id;
  std::string source;  // "bm25", "semantic" or "semantic-chunk"

  bool operator==(const Seed&) const = default;
};

struct HybridResult {
  std::vector<HybridFactItem> facts;  // strongest activation first, at most limit
  std::vector<HybridEdgeItem> edges;  // at most limit; inside a query's time window first
  std::vector<Seed> seeds;            // de-duplicated, in gathering order
  uint64_t activated_nodes = 0;       // nodes that passed the activation threshold
  uint8_t max_hop = 0;                // no item's hop exceeds it
};

// The chunks of the token index, and the facts in it that are live (and of the scope), that share
// the most distinct tokens with `tokens`, most first, equal counts by id (byte order); at most
// `limit`. Hybrid retrieval's token-overlap seeds.
[[nodiscard]] Result<std::vector<std::string>> token_overlap_seeds(
    const store::CausalStore& store, const std::vector<std::string>& tokens,
    std::optional<std::string_view> scope, size_t limit);

// The number of ids token_overlap_seeds gives for the same arguments, found without ranking.
[[nodiscard]] Result<size_t> token_overlap_seed_count(const store::CausalStore& store,
                                                      const std::vector<std::string>& tokens,
                                                      std::optional<std::string_view> scope,
                                                      size_t limit);

// The statement behind hybrid retrieval's edges: the live edges (with both chunk rows) at one of
// `chunks` activated chunks bound as (id, activation) pairs, then the task tag when `tagged`,
// then the limit; strongest activated end first, then confidence, then id.
std::string activated_edges_sql(size_t chunks, bool tagged);
// The same statement with the activated chunks bound as one JSON array (made by
// activated_chunks_json), then the task tag when `tagged`, then the limit. Its text does not
// depend on the number of chunks, so it stays prepared in a connection's statement cache.
std::string activated_edges_json_sql(bool tagged);
// The JSON array of [id, key] pairs for activated_edges_json_sql, where the integer key orders
// like the activation's magnitude, equal magnitudes equal (a NaN, which SQLite would store as
// NULL, counts as 0). Nothing when an id holds a byte outside printable ASCII, a quote or a
// backslash: such ids go to activated_edges_sql.
std::optional<std::string> activated_chunks_json(
    const std::vector<std::pair<std::string_view, double>>& chunks);

// What hybrid retrieval reads of a spread, in the spread's order: the count and deepest hop of
// the nodes at or above the threshold; the nodes whose ids go to co-activation (all of them until
// `coactivated_chunks` chunk nodes are in); every fact node; the chunk nodes with distinct ids up
// to `max_chunks` of them, then those as strong as the last of these. Orders only the head of the
// spread that these need.
struct SpreadReading {
  uint64_t activated_nodes = 0;
  uint8_t max_hop = 0;
  std::vector<uint32_t> coactivated;
  std::vector<hippocampus::SpreadHit> facts;
  std::vector<hippocampus::SpreadHit> chunks;
};
SpreadReading read_spread(const hippocampus::Graph& graph, hippocampus::SpreadResult& spread,
                          size_t max_chunks, size_t coactivated_chunks);

// Absent when the graph is unavailable or empty, nothing seeds it, nothing is activated, or no
// live fact or edge is reached. Never fails: a failing retriever or statement only removes its
// own contribution.
std::optional<HybridResult> hybrid_search(memory::Memory& memory, std::string_view query,
                                          std::optional<std::string_view> task_tag,
                                          std::optional<std::string_view> scope, uint64_t limit);
// As above with the query's tokens (tokenizer::tokenize with camel-case splitting) given.
std::optional<HybridResult> hybrid_search(memory::Memory& memory, std::string_view query,
                                          const std::vector<std::string>& query_tokens,
                                          std::optional<std::string_view> task_tag,
                                          std::optional<std::string_view> scope, uint64_t limit);

}  // namespace tarnwick::retrieval

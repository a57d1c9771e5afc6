// The in-memory association graph over chunks, live facts and their scope hubs: node tables,
// forward and reverse compressed rows, edges added after the build, retired nodes and token
// postings. A Graph has no lock of its own: its holder owns it exclusively while changing it
// (a Memory's graph mutex for the cached graph), readers may share it while nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hippocampus/sparse_code.hpp"
#include "core/hippocampus/word_index.hpp"

namespace tarnwick::hippocampus {

enum class EdgeKind : uint8_t {
  kCaused = 0,
  kEnabled = 1,
  kPrevented = 2,
  kNoEffect = 3,
  kFact = 4,
  kMeta = 5,
  kCoOccurrence = 6,
};

// Exact, case-sensitive match of a relation label; every unknown label is kNoEffect.
EdgeKind parse_edge_kind(std::string_view label);
// The factor applied to an edge's weight to get the signed weight that spreading uses.
float kind_multiplier(EdgeKind kind);
// "caused", "enabled", "prevented", "no_effect", "fact", "meta", "co_occurrence".
std::string_view kind_name(EdgeKind kind);

inline bool is_shared_kind(EdgeKind kind) {
  return kind == EdgeKind::kFact || kind == EdgeKind::kCoOccurrence;
}

struct NodeRecord {
  std::string id;
  std::string text;
  std::optional<std::string> tag;
  std::optional<std::string> scope;
  int64_t created_at = 0;
  int64_t last_activated = 0;
  float q_value = 0.5f;
};

struct EdgeRecord {
  std::string from_id;
  std::string to_id;
  float weight = 0.0f;
  bool active = true;
  EdgeKind kind = EdgeKind::kNoEffect;
  // The causal_edges row the link came from; 0 for links that come from no causal edge.
  int64_t row_id = 0;
};

// An edge inserted after the build: held once in the source's added_out list and once in the
// target's added_in list, with the same values. One entry stands for every causal edge of its
// pair written after the build (identical twins share it).
struct AddedEdge {
  uint32_t other = 0;  // the target in added_out, the source in added_in
  float signed_weight = 0.0f;
  EdgeKind kind = EdgeKind::kNoEffect;
  uint8_t active = 1;
  int64_t row_id = 0;  // the highest causal_edges id it was given; 0 for other links
};

// The per-node working state of spreading activation, kept by its graph between calls so a
// spread touches only the nodes it reaches. Activations, round sums, touched bits and marks are
// back at rest (zero, empty, clear) when a call returns; hops are written before they are read,
// and a node's strongest incoming link is written with its hop and read only when that hop is
// not 0 (a seed's hop). Sized lazily to the node count.
struct SpreadScratch {
  struct Incoming {
    uint32_t source = 0;
    float contribution = 0.0f;
    uint8_t kind = 0xFF;  // 0xFF: none
  };
  std::vector<float> activation;
  std::vector<uint8_t> hop;
  std::vector<Incoming> best;
  // A round's sum of contributions and its strongest one, side by side (one cache line a node).
  struct Pending {
    float next = 0.0f;
    Incoming strongest;
  };
  std::vector<Pending> pending;
  std::vector<uint64_t> touched;  // one bit a node, set while a round has a sum for it
  std::vector<uint8_t> mark;
  // Node lists of a call, empty between calls; kept for their capacity.
  std::vector<uint32_t> active;
  std::vector<uint32_t> merged;
  std::vector<uint32_t> offered;
  std::vector<uint32_t> changed;
  std::vector<uint32_t> joined;
  std::vector<uint32_t> targets;
  std::vector<uint32_t> sources;
  // Set while a call runs; a call that finds it set (one that threw midway) resets every entry.
  bool in_use = false;
};

class Graph {
 public:
  Graph() = default;
  // Node ids are stored once, as the keys of id_index; copying would leave them dangling.
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  Graph(Graph&&) noexcept = default;
  Graph& operator=(Graph&&) noexcept = default;

  // Node tables, node_count entries each.
  const std::string& node_id(uint32_t node) const { return *node_id_ptr_[node]; }
  // Null when the node has no tag / scope; the text lives as long as the graph.
  const std::string* node_tag(uint32_t node) const { return label(node_tag_ix_[node]); }
  const std::string* node_scope(uint32_t node) const { return label(node_scope_ix_[node]); }
  // What a node's id prefix says it is, without reading the id.
  bool is_fact_node(uint32_t node) const { return node_class_[node] == kFactNode; }
  bool is_chunk_node(uint32_t node) const { return node_class_[node] == kChunkNode; }
  // Whether another node has the same id (the later one holds it in id_index).
  bool shares_id(uint32_t node) const { return shares_id_[node] != 0; }
  std::vector<std::string> node_texts;
  // Every node text lower-cased (full Unicode lower-casing), back to back in node order, so a
  // substring search is one pass over one block; kept in step by append_node.
  std::string_view lowered_texts() const { return lowered_; }
  // The end of `node`'s lowered text in lowered_texts(); it starts where the previous node's ends.
  size_t lowered_end(uint32_t node) const { return lowered_end_[node]; }
  const std::vector<size_t>& lowered_ends() const { return lowered_end_; }
  // The words of the lowered texts with their nodes; kept in step by append_node.
  const WordIndex& words() const { return words_; }
  std::vector<float> q_values;
  std::vector<int64_t> created_at;
  std::vector<int64_t> last_activated;
  std::vector<SparseCode> sparse_codes;

  // Forward rows: the row of node u is the positions row_ptr[u] .. row_ptr[u + 1].
  std::vector<uint32_t> row_ptr{0};
  std::vector<uint32_t> col_idx;
  std::vector<float> edge_weight;
  std::vector<float> edge_signed;
  std::vector<EdgeKind> edge_kind;
  std::vector<uint8_t> edge_active;
  std::vector<int64_t> edge_row_id;  // causal_edges id of each position, 0 for other links

  // Reverse rows: the same edges by target; kind and active flag are read through
  // edge_index_rev.
  std::vector<uint32_t> row_ptr_rev{0};
  std::vector<uint32_t> col_idx_rev;
  std::vector<float> edge_signed_rev;
  std::vector<uint32_t> edge_index_rev;

  // By node: the active fact and co-occurrence edges of its forward / reverse row, among which
  // a spread shares the node's activation. Kept in step by the build, append_node and
  // deactivate_causal_edge, so a patched graph holds what a rebuilt one would.
  std::vector<uint32_t> shared_out;
  std::vector<uint32_t> shared_in;

  // The co-occurrence positions of the rows with their source and their reverse position,
  // which learning rescales on every call.
  struct CoEdge {
    uint32_t pos;
    uint32_t source;
    uint32_t rev_pos;
  };
  std::vector<CoEdge> cooccurrence_positions;

  std::unordered_map<uint32_t, std::vector<AddedEdge>> added_out;
  std::unordered_map<uint32_t, std::vector<AddedEdge>> added_in;
  // By node: 1 once added_out / added_in holds an entry for it (add_edge keeps them in step;
  // shorter than node_count means 0 past the end), so a walk looks the maps up only at those.
  std::vector<uint8_t> added_out_mark;
  std::vector<uint8_t> added_in_mark;

  std::unordered_map<std::string, uint32_t> id_index;
  std::unordered_set<uint32_t> retired;
  // token -> ascending chunk node indices whose text yields it; fact and scope nodes never.
  std::unordered_map<std::string, std::vector<uint32_t>> token_postings;

  SpreadScratch spread_scratch;

  size_t node_count = 0;
  uint64_t max_rounds = 5;
  float decay = 0.7f;
  float threshold = 0.1f;
  bool spreading_enabled = true;
  int64_t built_at = 0;
  // The highest causal edge id and live fact id the load read (0 when none, or when the graph
  // was not loaded from a store): what a reader of later writes starts from.
  int64_t loaded_max_edge_id = 0;
  int64_t loaded_max_fact_id = 0;

  size_t edge_count() const { return col_idx.size(); }
  // The node whose forward row holds `pos` (binary search over row_ptr).
  uint32_t edge_source(uint32_t pos) const;
  // The index of `id`, if it is a node.
  std::optional<uint32_t> find(std::string_view id) const;

  // Appends a node with empty rows; maps its id (a later duplicate wins the map). Does not
  // index tokens. Returns the new index. `tokens`, when given, are the text's tokens
  // (split_camel off), so they are not made again.
  uint32_t append_node(NodeRecord record, const std::vector<std::string>* tokens = nullptr);
  // Room for `nodes` more nodes whose texts hold `text_bytes` bytes in all.
  void reserve_nodes(size_t nodes, size_t text_bytes);

 private:
  const std::string* label(uint32_t ix) const { return ix == 0 ? nullptr : &labels_[ix]; }
  uint32_t intern(const std::optional<std::string>& text);

  std::vector<const std::string*> node_id_ptr_;  // into id_index's keys, which never move
  std::vector<uint32_t> node_tag_ix_;            // into labels_, 0 = none
  std::vector<uint32_t> node_scope_ix_;
  static constexpr uint8_t kChunkNode = 0;
  static constexpr uint8_t kFactNode = 1;
  static constexpr uint8_t kScopeNode = 2;
  std::vector<uint8_t> node_class_;
  std::vector<uint8_t> shares_id_;
  std::deque<std::string> labels_{std::string()};  // stable addresses
  std::string lowered_;
  std::vector<size_t> lowered_end_;
  WordIndex words_;
  std::unordered_map<std::string, uint32_t> label_ix_;
};

// Id prefixes of the nodes that are not chunks; those are never token-indexed.
bool is_chunk_node_id(std::string_view id);

// Posts `node` under every distinct token of `text` (split_camel off).
void index_node_tokens(Graph& graph, uint32_t node, std::string_view text);

// Builds the graph from node records (node i = record i) and edge records in load order; edges
// whose ends are not nodes are dropped. The caller sets built_at.
Graph build_graph(std::vector<NodeRecord> nodes, const std::vector<EdgeRecord>& edges);
// The same with the chunk token postings already made (token -> ascending chunk indices).
Graph build_graph(std::vector<NodeRecord> nodes, const std::vector<EdgeRecord>& edges,
                  std::unordered_map<std::string, std::vector<uint32_t>> postings);

}  // namespace tarnwick::hippocampus

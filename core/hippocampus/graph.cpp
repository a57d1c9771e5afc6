/*
 * Builds and maintains the graph's node tables and compressed rows. build_rows appends every node
 * record, resolves edge ends by id, lays out forward rows from per-source counts and then derives
 * reverse rows, co-occurrence positions and shared-edge counts from them. append_node keeps every
 * per-node table in step, including the lowered text block and word index, and gives each new node
 * empty rows. build_graph then posts chunk tokens, or takes postings already made. The label
 * helpers map relation names to edge kinds, names and signed-weight factors.
 */
#include "core/hippocampus/graph.hpp"

#include <algorithm>
#include <utility>

#include "core/patterns/tokenizer.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::hippocampus {

namespace {

// ASCII text lower-cased in place (what full lower-casing does to it); anything else through ICU.
void append_lowered(std::string& out, std::string_view text) {
  // One byte at 0x80 or above sends the whole text through unicode::to_lower.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out += unicode::to_lower(text);
    return;
  }
  // Only the bytes from `at` on are lowered, so the texts already in the block stay as they were.
  const size_t at = out.size();
  out.append(text);
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
}

}  // namespace

EdgeKind parse_edge_kind(std::string_view label) {
  if (label == "caused") return EdgeKind::kCaused;
  if (label == "enabled") return EdgeKind::kEnabled;
  if (label == "prevented") return EdgeKind::kPrevented;
  if (label == "fact") return EdgeKind::kFact;
  if (label == "meta") return EdgeKind::kMeta;
  // Both spellings map to co-occurrence; kind_name gives back only the underscore one.
  if (label == "co_occurrence" || label == "co-occurrence") return EdgeKind::kCoOccurrence;
  return EdgeKind::kNoEffect;
}

float kind_multiplier(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::kCaused:
      return 1.0f;
    case EdgeKind::kEnabled:
      return 0.5f;
    case EdgeKind::kPrevented:
      // Prevented is the only kind with a negative factor, so its signed weight has the opposite
      // sign to its weight.
      return -0.3f;
    case EdgeKind::kNoEffect:
      // No-effect edges, and so every unknown label, get a signed weight of zero.
      return 0.0f;
    case EdgeKind::kFact:
      return 0.8f;
    case EdgeKind::kMeta:
      return 0.6f;
    case EdgeKind::kCoOccurrence:
      return 1.0f;
  }
  // Reached only for a value outside the enumerators.
  return 0.0f;
}

std::string_view kind_name(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::kCaused:
      return "caused";
    case EdgeKind::kEnabled:
      return "enabled";
    case EdgeKind::kPrevented:
      return "prevented";
    case EdgeKind::kNoEffect:
      return "no_effect";
    case EdgeKind::kFact:
      return "fact";
    case EdgeKind::kMeta:
      return "meta";
    case EdgeKind::kCoOccurrence:
      return "co_occurrence";
  }
  return "no_effect";
}

bool is_chunk_node_id(std::string_view id) {
  // Any id without one of the two prefixes counts as a chunk, an empty id included.
  return !(id.starts_with("fact:") || id.starts_with("scope:"));
}

uint32_t Graph::edge_source(uint32_t pos) const {
  // The last node u with row_ptr[u] <= pos.
  auto it = std::upper_bound(row_ptr.begin(), row_ptr.end(), pos);
  return static_cast<uint32_t>((it - row_ptr.begin()) - 1);
}

std::optional<uint32_t> Graph::find(std::string_view id) const {
  // A temporary std::string is made because id_index's default hash does not allow heterogeneous
  // lookup.
  auto it = id_index.find(std::string(id));
  if (it == id_index.end()) return std::nullopt;
  return it->second;
}

uint32_t Graph::intern(const std::optional<std::string>& text) {
  // Index 0 is the placeholder first entry of labels_, which label() turns into null.
  if (!text) return 0;
  // Equal texts share one index; a new text takes the next index, so labels_ and label_ix_ grow
  // together.
  auto [it, inserted] = label_ix_.try_emplace(*text, static_cast<uint32_t>(labels_.size()));
  if (inserted) labels_.push_back(*text);
  return it->second;
}

void Graph::reserve_nodes(size_t nodes, size_t text_bytes) {
  node_texts.reserve(node_texts.size() + nodes);
  q_values.reserve(q_values.size() + nodes);
  created_at.reserve(created_at.size() + nodes);
  last_activated.reserve(last_activated.size() + nodes);
  sparse_codes.reserve(sparse_codes.size() + nodes);
  row_ptr.reserve(row_ptr.size() + nodes);
  row_ptr_rev.reserve(row_ptr_rev.size() + nodes);
  shared_out.reserve(shared_out.size() + nodes);
  shared_in.reserve(shared_in.size() + nodes);
  id_index.reserve(id_index.size() + nodes);
  node_id_ptr_.reserve(node_id_ptr_.size() + nodes);
  node_tag_ix_.reserve(node_tag_ix_.size() + nodes);
  node_scope_ix_.reserve(node_scope_ix_.size() + nodes);
  node_class_.reserve(node_class_.size() + nodes);
  shares_id_.reserve(shares_id_.size() + nodes);
  lowered_end_.reserve(lowered_end_.size() + nodes);
  // Lower-casing rarely changes a text's length, and then by little.
  lowered_.reserve(lowered_.size() + text_bytes + text_bytes / 64);
}

uint32_t Graph::append_node(NodeRecord record, const std::vector<std::string>* tokens) {
  const auto index = static_cast<uint32_t>(node_count);
  const std::string_view id = record.id;
  node_class_.push_back(id.starts_with("fact:")    ? kFactNode
                        : id.starts_with("scope:") ? kScopeNode
                                                   : kChunkNode);
  // On a duplicate id the map moves to the new index and both the old and the new node are flagged
  // as sharing.
  auto [it, added] = id_index.try_emplace(std::move(record.id), index);
  shares_id_.push_back(added ? 0 : 1);
  if (!added) {
    shares_id_[it->second] = 1;
    it->second = index;
  }
  // Nodes sharing an id point at the same key string.
  node_id_ptr_.push_back(&it->first);
  node_tag_ix_.push_back(intern(record.tag));
  node_scope_ix_.push_back(intern(record.scope));
  sparse_codes.push_back(tokens ? sparse_code(record.text, *tokens) : sparse_code(record.text));
  // The word index reads just this node's slice of the block, from lowered_begin to its end.
  const size_t lowered_begin = lowered_.size();
  append_lowered(lowered_, record.text);
  lowered_end_.push_back(lowered_.size());
  words_.add(index, std::string_view(lowered_).substr(lowered_begin));
  // The text is moved only after sparse_code, append_lowered and the word index have read it.
  node_texts.push_back(std::move(record.text));
  q_values.push_back(record.q_value);
  created_at.push_back(record.created_at);
  last_activated.push_back(record.last_activated);
  // The new row starts and ends where the last row ends, so it is empty; build_rows later
  // overwrites these offsets.
  row_ptr.push_back(row_ptr.back());
  row_ptr_rev.push_back(row_ptr_rev.back());
  shared_out.push_back(0);
  shared_in.push_back(0);
  ++node_count;
  return index;
}

void index_node_tokens(Graph& graph, uint32_t node, std::string_view text) {
  // Duplicates are removed so a node is posted once per token; called in node order, as
  // build_graph does, each posting list stays ascending.
  std::vector<std::string> tokens = tokenizer::tokenize(text, false);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  for (auto& token : tokens) graph.token_postings[std::move(token)].push_back(node);
}

namespace {

Graph build_rows(std::vector<NodeRecord> nodes, const std::vector<EdgeRecord>& edges) {
  Graph g;
  const size_t n = nodes.size();
  size_t text_bytes = 0;
  for (const auto& record : nodes) text_bytes += record.text.size();
  g.reserve_nodes(n, text_bytes);
  for (auto& record : nodes) g.append_node(std::move(record));
  // The records' strings were moved out; clearing destroys the emptied records.
  nodes.clear();

  // Resolve the ends once; count per source and per target to lay out both directions.
  struct Resolved {
    uint32_t from;
    uint32_t to;
    const EdgeRecord* record;
  };
  std::vector<Resolved> resolved;
  resolved.reserve(edges.size());
  std::vector<uint32_t> out_count(n, 0), in_count(n, 0);
  for (const auto& e : edges) {
    auto from = g.id_index.find(e.from_id);
    // Ends resolve through id_index, so an id held by several nodes resolves to the last node
    // appended with it.
    if (from == g.id_index.end()) continue;
    auto to = g.id_index.find(e.to_id);
    if (to == g.id_index.end()) continue;
    resolved.push_back({from->second, to->second, &e});
    ++out_count[from->second];
    ++in_count[to->second];
  }

  const size_t m = resolved.size();
  for (size_t u = 0; u < n; ++u) {
    // row_ptr has n + 1 entries after the appends; counts {2, 0, 3} give {0, 2, 2, 5}.
    g.row_ptr[u + 1] = g.row_ptr[u] + out_count[u];
    g.row_ptr_rev[u + 1] = g.row_ptr_rev[u] + in_count[u];
  }
  g.col_idx.resize(m);
  g.edge_weight.resize(m);
  g.edge_signed.resize(m);
  g.edge_kind.resize(m);
  g.edge_active.resize(m);
  g.edge_row_id.resize(m);
  g.col_idx_rev.resize(m);
  g.edge_signed_rev.resize(m);
  g.edge_index_rev.resize(m);

  // A stable placement by source keeps load order inside each forward row.
  std::vector<uint32_t> cursor(g.row_ptr.begin(), g.row_ptr.begin() + n);
  for (const auto& r : resolved) {
    const uint32_t p = cursor[r.from]++;
    g.col_idx[p] = r.to;
    g.edge_weight[p] = r.record->weight;
    // The signed weight is computed once here; a prevented edge of weight 0.5 gets -0.15.
    g.edge_signed[p] = kind_multiplier(r.record->kind) * r.record->weight;
    g.edge_kind[p] = r.record->kind;
    g.edge_active[p] = r.record->active ? 1 : 0;
    g.edge_row_id[p] = r.record->row_id;
  }
  resolved.clear();
  // The resolved list is freed before the reverse pass, which needs only the forward arrays.
  resolved.shrink_to_fit();

  // Walking the forward positions in order orders each incoming row by source, then position.
  std::vector<uint32_t> rev_cursor(g.row_ptr_rev.begin(), g.row_ptr_rev.begin() + n);
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t p = g.row_ptr[u]; p < g.row_ptr[u + 1]; ++p) {
      // The slot comes from the target's reverse cursor, and edge_index_rev records the forward
      // position for reading kind and active flag.
      const uint32_t q = rev_cursor[g.col_idx[p]]++;
      g.col_idx_rev[q] = u;
      g.edge_signed_rev[q] = g.edge_signed[p];
      g.edge_index_rev[q] = p;
      if (g.edge_kind[p] == EdgeKind::kCoOccurrence) {
        // Co-occurrence positions are recorded whether or not the edge is active.
        g.cooccurrence_positions.push_back({p, u, q});
      }
      // Only active fact and co-occurrence edges count, once at the source and once at the target.
      if (g.edge_active[p] && is_shared_kind(g.edge_kind[p])) {
        ++g.shared_out[u];
        ++g.shared_in[g.col_idx[p]];
      }
    }
  }

  return g;
}

}  // namespace

Graph build_graph(std::vector<NodeRecord> nodes, const std::vector<EdgeRecord>& edges) {
  Graph g = build_rows(std::move(nodes), edges);
  for (uint32_t u = 0; u < g.node_count; ++u) {
    // Fact and scope nodes get no postings; the ascending loop keeps each posting list ascending.
    if (is_chunk_node_id(g.node_id(u))) index_node_tokens(g, u, g.node_texts[u]);
  }
  return g;
}

Graph build_graph(std::vector<NodeRecord> nodes, const std::vector<EdgeRecord>& edges,
                  std::unordered_map<std::string, std::vector<uint32_t>> postings) {
  Graph g = build_rows(std::move(nodes), edges);
  // The given postings are used as they are, without being checked against the nodes.
  g.token_postings = std::move(postings);
  return g;
}

}  // namespace tarnwick::hippocampus

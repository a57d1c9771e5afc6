/*
 * Picks seed nodes for a query by lower-cased substring match over the graph's concatenated
 * lower-cased node texts, where each node's text ends at its lowered_end offset. find_seed_nodes
 * narrows candidates with the word index and checks each one unless the index says its list is
 * exact. It falls back to scan_seed_nodes, a single memmem pass, when the index offers no
 * candidates list. Both apply the same filter in keeps: drop retired nodes and, with a tag, nodes
 * whose tag differs.
 */
#include "core/hippocampus/seeds.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>

#include "core/util/unicode.hpp"

namespace tarnwick::hippocampus {

namespace {

bool keeps(const Graph& graph, uint32_t i, const std::optional<std::string>& tag) {
  // The emptiness check skips the set lookup in the common case of no retired nodes.
  if (!graph.retired.empty() && graph.retired.count(i)) return false;
  if (!tag) return true;
  const std::string* node_tag = graph.node_tag(i);
  return node_tag != nullptr && *node_tag == *tag;
}

}  // namespace

std::vector<uint32_t> find_seed_nodes(const Graph& graph, std::string_view query,
                                      const std::optional<std::string>& tag) {
  const std::string q = unicode::to_lower(query);
  if (unicode::trim(q).empty()) return {};
  auto narrowed = graph.words().candidates(q, graph.node_count);
  if (!narrowed) return scan_seed_nodes(graph, query, tag);
  // An exact candidate list needs no check and no filter when there is no tag and nothing is
  // retired, so it is returned unchanged.
  if (narrowed->exact && !tag && graph.retired.empty()) return std::move(narrowed->nodes);
  std::vector<uint32_t> seeds;
  seeds.reserve(narrowed->nodes.size());
  const std::string_view all = graph.lowered_texts();
  for (uint32_t i : narrowed->nodes) {
    if (!keeps(graph, i, tag)) continue;
    if (!narrowed->exact) {
      // Node i's text spans the offsets lowered_end(i - 1) to lowered_end(i) of the concatenation,
      // starting at 0 for node 0.
      const size_t begin = i == 0 ? 0 : graph.lowered_end(i - 1);
      const std::string_view text = all.substr(begin, graph.lowered_end(i) - begin);
      if (text.size() < q.size() || text.find(q) == std::string_view::npos) continue;
    }
    seeds.push_back(i);
  }
  return seeds;
}

std::vector<uint32_t> scan_seed_nodes(const Graph& graph, std::string_view query,
                                      const std::optional<std::string>& tag) {
  std::vector<uint32_t> seeds;
  const std::string q = unicode::to_lower(query);
  if (unicode::trim(q).empty()) return seeds;
  // One pass over the lowered texts of all nodes. A hit that runs past the end of the node it
  // starts in belongs to no node, and so does every later hit starting in that node: either way
  // the search goes on at the next node.
  const std::string_view all = graph.lowered_texts();
  const auto& ends = graph.lowered_ends();
  size_t pos = 0;
  auto node = ends.begin();
  while (pos + q.size() <= all.size()) {
    const void* hit = ::memmem(all.data() + pos, all.size() - pos, q.data(), q.size());
    if (hit == nullptr) break;
    const auto at = static_cast<size_t>(static_cast<const char*>(hit) - all.data());
    // The first end greater than the hit offset identifies the node containing it. The search
    // starts from the current node, since hits only move forward.
    node = std::upper_bound(node, ends.end(), at);
    const auto i = static_cast<uint32_t>(node - ends.begin());
    // Jumping to the node's end yields at most one seed per node. For texts "ab" and "cd" (ends 2
    // and 4) and query "bc", the hit at 1 runs past 2, so it is dropped and the search resumes at
    // 2.
    pos = *node;
    if (at + q.size() > pos || !keeps(graph, i, tag)) continue;
    seeds.push_back(i);
  }
  return seeds;
}

std::string provenance_label(uint8_t hop, const std::optional<std::string_view>& kind_name,
                             const std::optional<std::string_view>& source_text) {
  // Hop 0 marks a seed, whatever kind or source is given.
  if (hop == 0) return "[seed]";
  if (kind_name && source_text) {
    return fmt::format("[spread hop={} via {}\u2190\"{}\"]", static_cast<unsigned>(hop), *kind_name,
                       unicode::ellipsize(*source_text, 40));
  }
  return fmt::format("[spread hop={}]", static_cast<unsigned>(hop));
}

}  // namespace tarnwick::hippocampus

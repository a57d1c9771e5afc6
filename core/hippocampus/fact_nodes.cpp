#include "core/hippocampus/fact_nodes.hpp"

#include <fmt/format.h>

#include "core/hippocampus/token_links.hpp"
#include "core/hippocampus/update.hpp"
#include "core/memory/memory.hpp"

namespace tarnwick::hippocampus {

void add_fact_node(memory::Memory& memory, int64_t fact_id, std::string_view key,
                   std::string_view value, double confidence, std::string_view scope) {
  const auto weight = static_cast<float>(confidence);
  memory::patch_graph(memory, [&](Graph& g) {
    NodeRecord hub;
    hub.id = fmt::format("scope:{}", scope);
    hub.text = fmt::format("[{} scope]", scope);
    hub.scope = std::string(scope);
    hub.q_value = 0.5f;
    const uint32_t hub_index = ensure_node(g, std::move(hub));

    NodeRecord fact;
    fact.id = fmt::format("fact:{}", fact_id);
    fact.text = fmt::format("{}: {}", key, value);
    fact.tag = std::string(key);
    fact.scope = std::string(scope);
    fact.q_value = weight;
    const uint32_t node = ensure_node(g, std::move(fact));
    add_edge(g, hub_index, node, EdgeKind::kNoEffect, weight);

    // A fact node that already existed keeps its old text and scope.
    const std::string* node_scope = g.node_scope(node);
    const auto links =
        rank_token_links(g.node_texts[node], node_scope ? *node_scope : "", g.token_postings,
                         [&g](uint32_t c) { return g.node_tag(c); });
    for (const auto& link : links) {
      add_edge(g, node, link.chunk, EdgeKind::kFact, link.weight);
      add_edge(g, link.chunk, node, EdgeKind::kFact, link.weight);
    }
  });
}

void retire_fact_nodes(memory::Memory& memory, const std::vector<int64_t>& fact_ids) {
  if (fact_ids.empty()) return;
  memory::patch_graph(memory, [&fact_ids](Graph& g) {
    for (int64_t id : fact_ids) {
      if (auto node = g.find(fmt::format("fact:{}", id))) g.retired.insert(*node);
    }
  });
}

}  // namespace tarnwick::hippocampus

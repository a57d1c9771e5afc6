/*
 * Applies fact writes to a Memory's graph inside memory::patch_graph. Adding a fact ensures its
 * scope hub and its fact node, joins hub to fact with a no-effect edge weighted by the confidence,
 * then links the fact node both ways to the chunks ranked by shared tokens. Retiring finds each
 * fact node by its "fact:{id}" id and adds it to the retired set.
 */
#include "core/hippocampus/fact_nodes.hpp"

#include <fmt/format.h>

#include "core/hippocampus/token_links.hpp"
#include "core/hippocampus/update.hpp"
#include "core/memory/memory.hpp"
#include "core/patterns/tokenizer.hpp"

namespace tarnwick::hippocampus {

void add_fact_node(memory::Memory& memory, int64_t fact_id, std::string_view key,
                   std::string_view value, double confidence, std::string_view scope) {
  // The confidence, narrowed to float, is both the fact node's q_value and the hub edge's weight.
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
    // The text is tokenised once, for the node's sparse code and its token links.
    const std::vector<std::string> tokens = tokenizer::tokenize(fact.text, false);
    // An index at or past this count was appended by the ensure_node call below, which is how a
    // new node is told from an existing one.
    const size_t nodes_before = g.node_count;
    const uint32_t node = ensure_node(g, std::move(fact), &tokens);
    add_edge(g, hub_index, node, EdgeKind::kNoEffect, weight);

    // A fact node that already existed keeps its old text and scope.
    const std::string* node_scope = g.node_scope(node);
    const std::string_view link_scope = node_scope ? std::string_view(*node_scope) : "";
    const auto tag_of = [&g](uint32_t c) { return g.node_tag(c); };
    // A new node is ranked from the tokens already made; an existing one from its stored text,
    // because that text may differ from the one built here.
    const auto links =
        node >= nodes_before
            ? rank_token_links(tokens, link_scope, g.token_postings, tag_of)
            : rank_token_links(g.node_texts[node], link_scope, g.token_postings, tag_of);
    // Each link is added in both directions with the same weight.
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
      // Ids with no node are passed over.
      if (auto node = g.find(fmt::format("fact:{}", id))) g.retired.insert(*node);
    }
  });
}

}  // namespace tarnwick::hippocampus

// Links facts to the chunks that share their uncommon words. Pure functions over their inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

using TokenPostings = std::unordered_map<std::string, std::vector<uint32_t>>;

struct TokenLink {
  uint32_t chunk = 0;
  uint32_t shared = 0;  // distinct uncommon tokens the fact and the chunk share
  float weight = 0.0f;
};

// The chunks one fact links to, best first (shared count descending, then lowest index), at
// most 8. `tag_of` gives a chunk's task tag or null; a scope with a colon only links to chunks
// whose tag is the part after its last colon.
std::vector<TokenLink> rank_token_links(std::string_view fact_text, std::string_view scope,
                                        const TokenPostings& postings,
                                        const std::function<const std::string*(uint32_t)>& tag_of);
// The same over the fact text's tokens (split_camel off) already made.
std::vector<TokenLink> rank_token_links(const std::vector<std::string>& fact_tokens,
                                        std::string_view scope, const TokenPostings& postings,
                                        const std::function<const std::string*(uint32_t)>& tag_of);

// Postings of the chunk nodes of a record list (node index = list position), as build_graph
// makes them.
TokenPostings chunk_postings(const std::vector<NodeRecord>& nodes);

// Token links of every loaded fact: for each fact (in `facts` order) and each of its kept
// chunks, the edges fact -> chunk and chunk -> fact of kind fact.
std::vector<EdgeRecord> link_facts_by_tokens(const std::vector<NodeRecord>& nodes,
                                             const std::vector<uint32_t>& facts);
// The same over postings already made by chunk_postings(nodes).
std::vector<EdgeRecord> link_facts_by_tokens(const std::vector<NodeRecord>& nodes,
                                             const std::vector<uint32_t>& facts,
                                             const TokenPostings& postings);

}  // namespace tarnwick::hippocampus

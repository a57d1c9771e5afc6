#include "core/hippocampus/token_links.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::hippocampus {
namespace {

constexpr size_t kMaxPostings = 20;  // a token in more chunks than this says nothing
constexpr uint32_t kMinShared = 3;
constexpr size_t kMaxLinks = 8;
constexpr size_t kPrefetchFrom = 64;   // distinct tokens
constexpr size_t kPrefetchBlock = 64;  // tokens warmed up together

constexpr std::array<std::string_view, 24> kGenericWords = {
    "get",   "got",   "way",   "fix",   "use",   "user",   "code",    "used",
    "want",  "like",  "make",  "made",  "need",  "work",   "went",    "build",
    "using", "thing", "stuff", "issue", "fixed", "worked", "project", "problem"};

bool is_generic(std::string_view token) {
  return std::find(kGenericWords.begin(), kGenericWords.end(), token) != kGenericWords.end();
}

}  // namespace

std::vector<TokenLink> rank_token_links(std::string_view fact_text, std::string_view scope,
                                        const TokenPostings& postings,
                                        const std::function<const std::string*(uint32_t)>& tag_of) {
  return rank_token_links(tokenizer::tokenize(fact_text, false), scope, postings, tag_of);
}

std::vector<TokenLink> rank_token_links(const std::vector<std::string>& words,
                                        std::string_view scope, const TokenPostings& postings,
                                        const std::function<const std::string*(uint32_t)>& tag_of) {
  // The distinct tokens; nothing below depends on their order.
  const std::vector<std::string_view> tokens =
      distinct_in_order(std::vector<std::string_view>(words.begin(), words.end()));

  std::optional<std::string_view> wanted_tag;
  if (auto colon = scope.rfind(':'); colon != std::string_view::npos) {
    wanted_tag = scope.substr(colon + 1);
  }

  // Every chunk once per distinct token it shares with the fact: a long fact shares tokens
  // with thousands of chunks.
  std::vector<uint32_t> hits;
  uint32_t last_chunk = 0;
  const auto take = [&](const std::vector<uint32_t>& chunks) {
    if (chunks.size() > kMaxPostings) return;
    for (uint32_t chunk : chunks) {
      if (wanted_tag) {
        const std::string* tag = tag_of(chunk);
        if (tag == nullptr || *tag != *wanted_tag) continue;
      }
      hits.push_back(chunk);
      last_chunk = std::max(last_chunk, chunk);
    }
  };
  std::string key;
  if (tokens.size() < kPrefetchFrom) {
    for (const std::string_view token : tokens) {
      if (is_generic(token)) continue;
      key.assign(token);
      if (auto it = postings.find(key); it != postings.end()) take(it->second);
    }
  } else {
    // Each lookup is a chain of cache misses (bucket, node, list). A block of tokens at a time,
    // each step of the chain is taken for every token before the next step, so the misses of
    // different tokens overlap: the buckets' first nodes are fetched, then the lookups find
    // their lists, whose lines are fetched before any list is read. A block's lines fit in the
    // core's own caches.
    std::vector<size_t> buckets;
    std::vector<const std::vector<uint32_t>*> lists;
    buckets.reserve(kPrefetchBlock);
    lists.reserve(kPrefetchBlock);
    for (size_t from = 0; from < tokens.size(); from += kPrefetchBlock) {
      const size_t to = std::min(tokens.size(), from + kPrefetchBlock);
      buckets.clear();
      for (size_t t = from; t < to; ++t) {
        key.assign(tokens[t]);
        buckets.push_back(postings.bucket(key));
      }
      for (const size_t b : buckets) {
        auto first = postings.begin(b);
        if (first == postings.end(b)) continue;
        // The entry and what the table keeps right after it (the hash), on one or two lines.
        const auto* entry = reinterpret_cast<const char*>(&*first);
        __builtin_prefetch(entry);
        __builtin_prefetch(entry + sizeof(*first));
      }
      lists.clear();
      for (size_t t = from; t < to; ++t) {
        if (is_generic(tokens[t])) continue;
        const size_t b = buckets[t - from];
        for (auto it = postings.begin(b), end = postings.end(b); it != end; ++it) {
          if (it->first == tokens[t]) {
            if (!it->second.empty()) __builtin_prefetch(it->second.data());
            lists.push_back(&it->second);
            break;
          }
        }
      }
      for (const auto* list : lists) take(*list);
    }
  }

  // Each chunk's count of hits. Many hits are counted in a table by chunk (a chunk joins the
  // links when its count reaches the minimum and takes its final count after the pass); few
  // are sorted, so a short fact does not clear a table the size of the graph.
  std::vector<TokenLink> links;
  if (hits.size() * 16 >= last_chunk) {
    std::vector<uint32_t> count(static_cast<size_t>(last_chunk) + 1, 0);
    for (uint32_t chunk : hits) {
      if (++count[chunk] == kMinShared) links.push_back({chunk, 0, 0.0f});
    }
    for (auto& link : links) link.shared = count[link.chunk];
  } else {
    std::sort(hits.begin(), hits.end());
    for (size_t i = 0; i < hits.size();) {
      size_t j = i + 1;
      while (j < hits.size() && hits[j] == hits[i]) ++j;
      const auto shared = static_cast<uint32_t>(j - i);
      if (shared >= kMinShared) links.push_back({hits[i], shared, 0.0f});
      i = j;
    }
  }
  // Chunks are distinct, so the best kMaxLinks are the same whatever order the rest is in.
  const size_t kept = std::min(links.size(), kMaxLinks);
  std::partial_sort(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(kept), links.end(),
                    [](const TokenLink& a, const TokenLink& b) {
                      return a.shared != b.shared ? a.shared > b.shared : a.chunk < b.chunk;
                    });
  links.resize(kept);
  for (auto& link : links) {
    link.weight = std::min(0.3f + 0.1f * static_cast<float>(link.shared), 0.8f);
  }
  return links;
}

TokenPostings chunk_postings(const std::vector<NodeRecord>& nodes) {
  TokenPostings postings;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (!is_chunk_node_id(nodes[i].id)) continue;
    std::vector<std::string> tokens = tokenizer::tokenize(nodes[i].text, false);
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    for (auto& token : tokens) postings[std::move(token)].push_back(i);
  }
  return postings;
}

std::vector<EdgeRecord> link_facts_by_tokens(const std::vector<NodeRecord>& nodes,
                                             const std::vector<uint32_t>& facts) {
  if (facts.empty()) return {};
  return link_facts_by_tokens(nodes, facts, chunk_postings(nodes));
}

std::vector<EdgeRecord> link_facts_by_tokens(const std::vector<NodeRecord>& nodes,
                                             const std::vector<uint32_t>& facts,
                                             const TokenPostings& postings) {
  std::vector<EdgeRecord> edges;
  auto tag_of = [&nodes](uint32_t i) -> const std::string* {
    return nodes[i].tag ? &*nodes[i].tag : nullptr;
  };
  for (uint32_t f : facts) {
    const NodeRecord& fact = nodes[f];
    const std::string_view scope = fact.scope ? std::string_view(*fact.scope) : std::string_view();
    for (const auto& link : rank_token_links(fact.text, scope, postings, tag_of)) {
      edges.push_back({fact.id, nodes[link.chunk].id, link.weight, true, EdgeKind::kFact, 0});
      edges.push_back({nodes[link.chunk].id, fact.id, link.weight, true, EdgeKind::kFact, 0});
    }
  }
  return edges;
}

}  // namespace tarnwick::hippocampus

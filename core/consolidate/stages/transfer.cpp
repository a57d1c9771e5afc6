/*
 * Links origin decisions whose meta edges read alike but carry disjoint task tags. Each listed
 * meta edge becomes an item holding its task tags, which are gathered from causal edges leaving
 * either endpoint, and a sorted set of interned content tokens taken from its from and to texts.
 * Every ordered pair of items is filtered by origin, tags, Jaccard similarity and existing
 * similar_to links. The survivors are ranked most similar first and then accepted greedily under a
 * total cap and a per-origin cap. Each accepted pair is written as a similar_to meta edge unless
 * this is a dry run.
 */
#include "core/consolidate/stages/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/patterns/text.hpp"
#include "core/store/errors.hpp"
#include "core/store/meta_edges.hpp"

namespace tarnwick::consolidate::stages {
namespace {

// Only this many meta edges are listed and compared, so any edges beyond the listing take no part
// in the cycle.
constexpr int64_t kListingLimit = 10000;

struct Item {
  std::string from_id;
  std::string from_text;
  // Token ids are interned once for the whole listing, so the same word gets the same id in every
  // item. This is what lets two sorted id lists be intersected by merging.
  std::vector<uint32_t> tokens;       // distinct interned content tokens, sorted
  std::vector<std::string> task_tags;  // sorted, unique
  int64_t id = 0;
  int64_t discovered_at = 0;
};

struct Candidate {
  size_t first = 0;
  size_t second = 0;
  double similarity = 0.0;
};

// Collects the distinct tags of causal edges whose from_id is either endpoint. The sort is needed
// even after DISTINCT, because share_any merges the two lists in order. A row or column read error
// ends the stage.
Result<std::vector<std::string>> task_tags_of(const store::CausalStore& store,
                                              const std::string& from_id,
                                              const std::string& to_id) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare("SELECT DISTINCT task_tag FROM causal_edges "
                                               "WHERE (from_id = ?1 OR from_id = ?2) "
                                               "AND task_tag IS NOT NULL"));
  stmt->bind(1, from_id).bind(2, to_id);
  std::vector<std::string> tags;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) break;
    auto tag = stmt->get_text(0);
    if (!tag.ok()) return store::query_failed(tag.error());
    tags.push_back(std::move(*tag));
  }
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

// Merges two sorted lists and stops at the first equal pair. It costs linear time and returns
// false when either list is empty.
bool share_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end();) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      return true;
    }
  }
  return false;
}

// Jaccard index of two sorted, duplicate-free id lists, counted by a merge. For example, {1,2,3}
// and {2,3,4} share 2 ids out of 4 distinct ids, giving 0.5.
double similarity(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t common = 0;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end();) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++common;
      ++ia;
      ++ib;
    }
  }
  // Two empty lists give 0 rather than a division by zero, so such items never meet a positive
  // threshold.
  const size_t either = a.size() + b.size() - common;
  return either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
}

}  // namespace

Result<uint64_t> transfer_across_tasks(const store::CausalStore& store,
                                       const ConsolidationSettings& settings, bool dry_run,
                                       const MetaSnapshot& snapshot) {
  TW_ASSIGN_OR_RETURN(auto listing,
                      store::search_meta_edges(store, std::nullopt, std::nullopt, kListingLimit));
  if (listing.size() < 2) return uint64_t{0};
  const patterns::TokenSet write_tools = patterns::write_tool_tokens();

  // Maps each token text to the next free id, in the order the tokens are first seen.
  std::unordered_map<std::string, uint32_t> interned;
  std::vector<Item> items;
  items.reserve(listing.size());
  std::set<std::pair<std::string, std::string>> linked;
  for (const store::MetaEdgeRow& row : listing) {
    Item item;
    // A store error while reading tags ends the whole stage before anything is compared.
    TW_ASSIGN_OR_RETURN(item.task_tags, task_tags_of(store, row.from_id, row.to_id));
    item.from_id = row.from_id;
    item.from_text = row.from_text;
    for (const std::string& t :
         patterns::content_tokens(fmt::format("{} {}", row.from_text, row.to_text), write_tools)) {
      // try_emplace keeps the existing id when a token repeats, and otherwise assigns the current
      // map size as the new id.
      item.tokens.push_back(
          interned.try_emplace(t, static_cast<uint32_t>(interned.size())).first->second);
    }
    std::sort(item.tokens.begin(), item.tokens.end());
    item.tokens.erase(std::unique(item.tokens.begin(), item.tokens.end()), item.tokens.end());
    item.id = row.id;
    item.discovered_at = row.discovered_at;
    items.push_back(std::move(item));
    // Records existing similar_to edges by (from_id, to_id), so a pair of origins already linked
    // in either direction is not linked again.
    if (row.relation == "similar_to") linked.emplace(row.from_id, row.to_id);
  }

  // In a dry run, or when there is no snapshot, every item may be the first member of a pair.
  const bool filter = !dry_run && !snapshot.empty();
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& a = items[i];
    if (filter) {
      auto it = snapshot.find(a.id);
      // An item whose id and discovered_at match the snapshot was unchanged this cycle, so it is
      // skipped as a first member. It can still appear as a second member.
      if (it != snapshot.end() && it->second == a.discovered_at) continue;
    }
    if (a.task_tags.empty()) continue;
    for (size_t j = i + 1; j < items.size(); ++j) {
      const Item& b = items[j];
      // Pairs are rejected when both items share an origin, when the second item has no tags, or
      // when the two tag sets overlap, because a transfer must cross tasks.
      if (a.from_id == b.from_id || b.task_tags.empty() || share_any(a.task_tags, b.task_tags)) {
        continue;
      }
      const double s = similarity(a.tokens, b.tokens);
      if (s < settings.similarity_threshold) continue;
      // The check uses the from_ids of both items, matching how accepted links are written from
      // a.from_id to b.from_id.
      if (linked.count({a.from_id, b.from_id}) || linked.count({b.from_id, a.from_id})) continue;
      candidates.push_back({i, j, s});
    }
  }
  // Sorts by similarity, highest first, then by the first index and then the second. The order is
  // total, so acceptance under the caps does not depend on how the sort breaks ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) {
                     if (x.similarity > y.similarity) return true;
                     if (y.similarity > x.similarity) return false;
                     if (x.first != y.first) return x.first < y.first;
                     return x.second < y.second;
                   });

  uint64_t accepted = 0;
  std::unordered_map<std::string, uint64_t> degree;
  for (const Candidate& c : candidates) {
    // accepted also counts in a dry run, so a dry run reports the number of links a real run would
    // make on the same listing.
    if (accepted >= settings.mining_max_total) break;
    const Item& a = items[c.first];
    const Item& b = items[c.second];
    // Both counters are taken by reference before the cap check and are bumped only when the pair
    // is accepted.
    uint64_t& da = degree[a.from_id];
    uint64_t& db = degree[b.from_id];
    if (da >= settings.mining_max_per_node || db >= settings.mining_max_per_node) continue;
    ++da;
    ++db;
    // A failed upsert returns at once. Links already written stay in place, and the count of
    // accepted links is lost.
    if (!dry_run) {
      const std::string pattern = fmt::format(
          "cross-domain transfer: \"{}\" ↔ \"{}\" (相似模式跨任务迁移)", a.from_text, b.from_text);
      TW_TRY(store::upsert_meta_edge(store, a.from_id, b.from_id, "similar_to", pattern,
                                     c.similarity, std::nullopt, std::nullopt, std::nullopt));
    }
    ++accepted;
  }
  return accepted;
}

}  // namespace tarnwick::consolidate::stages

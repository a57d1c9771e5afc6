// The in-memory postings index behind the causal BM25 search: one per store, shared by its
// connection pool, brought up to date from a trigger-fed change log. Every field of a
// PostingsIndex is guarded by its mu, which ensure_log and catch_up expect their caller to hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/patterns/tokenizer.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store::causal_index {

// An edge's BM25 document: its decision text, a space, its outcome text.
std::string doc_text(std::string_view decision, std::string_view outcome);

struct Posting {
  uint32_t slot;
  uint32_t tf;
};

struct Totals {
  uint64_t docs = 0;
  uint64_t length = 0;
};

constexpr int32_t kNoTag = -1;
constexpr int32_t kDead = -2;

// What a query reads of a slot at a token's first posting there, side by side.
struct alignas(8) Slot {
  uint32_t stamp = 0;   // query scratch: the slot's score is valid while this is the epoch
  uint32_t length = 0;  // tokens in the edge's text
};

inline uint64_t token_hash(std::string_view token) { return std::hash<std::string_view>{}(token); }

// Token → number, by open addressing. An entry packs the high half of the token's hash with its
// number + 1 (0 is empty), so texts are compared only on a full match; texts sit by number.
// Numbers are given in insertion order from 0.
class TokenTable {
 public:
  void prefetch(uint64_t hash) const {
    if (!entries_.empty()) __builtin_prefetch(&entries_[hash & mask_]);
  }

  std::optional<uint32_t> find(std::string_view token, uint64_t hash) const {
    if (entries_.empty()) return std::nullopt;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint64_t entry = entries_[i];
      if (entry == 0) return std::nullopt;
      if (static_cast<uint32_t>(entry >> 32) != tag) continue;
      const uint32_t number = static_cast<uint32_t>(entry) - 1;
      if (texts_[number] == token) return number;
    }
  }

  // The number of a token `find` does not know.
  uint32_t add(std::string_view token, uint64_t hash) {
    if (2 * (texts_.size() + 1) > entries_.size()) grow();
    const auto number = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(token);
    place(hash, number);
    return number;
  }

  void clear() {
    entries_.clear();
    texts_.clear();
    mask_ = 0;
  }

 private:
  void place(uint64_t hash, uint32_t number) {
    size_t i = hash & mask_;
    while (entries_[i] != 0) i = (i + 1) & mask_;
    entries_[i] = (hash >> 32 << 32) | (uint64_t{number} + 1);
  }

  void grow() {
    entries_.assign(std::max<size_t>(64, 2 * entries_.size()), 0);
    mask_ = entries_.size() - 1;
    for (uint32_t n = 0; n < texts_.size(); ++n) place(token_hash(texts_[n]), n);
  }

  std::vector<uint64_t> entries_;
  std::vector<std::string> texts_;
  size_t mask_ = 0;
};

// One store's postings: a slot per indexed edge (dead slots stay in the postings lists until a
// compaction), the postings of every token, and document counts and lengths per task tag.
struct PostingsIndex {
  std::mutex mu;
  // Everything below is guarded by mu.
  bool log_ready = false;
  int64_t schema_version = -1;
  bool built = false;
  int64_t cursor = 0;  // the last change-log entry folded in
  // Mirrors `built` for readers that must not wait on mu while a first build holds it.
  std::atomic<bool> ready{false};

  TokenTable token_ids;  // a token's number is its place in `postings`
  std::vector<std::vector<Posting>> postings;
  std::vector<int64_t> slot_edge;
  std::vector<Slot> slots;
  std::vector<int32_t> slot_tag;  // a tag number, kNoTag, or kDead
  std::unordered_map<int64_t, uint32_t> edge_slot;  // live slots only
  std::unordered_map<std::string, int32_t> tag_ids;
  std::vector<Totals> tag_totals;
  Totals totals;
  size_t dead = 0;
  // Dead postings per token, counted when a wide query first needs them; an entry holds while
  // its generation equals dead_generation, which moves whenever a slot dies or slots move.
  uint64_t dead_generation = 1;
  std::vector<std::pair<uint64_t, uint32_t>> dead_postings;

  // Per-query scratch, reused so a query allocates nothing proportional to the store.
  std::vector<uint32_t> member_stamp;
  std::vector<double> score;  // by slot, dense: a repeated token's shares land here
  std::vector<uint32_t> touched;
  std::vector<uint32_t> kept_slots;  // the repeated tokens' slots and shares, one run each
  std::vector<double> kept_shares;
  uint32_t epoch = 0;

  void clear() {
    token_ids.clear();
    postings.clear();
    slot_edge.clear();
    slots.clear();
    slot_tag.clear();
    edge_slot.clear();
    tag_ids.clear();
    tag_totals.clear();
    totals = {};
    dead = 0;
    ++dead_generation;
    dead_postings.clear();
    built = false;
    ready.store(false);
  }

  int32_t tag_number(const std::optional<std::string>& tag) {
    if (!tag) return kNoTag;
    auto [it, fresh] = tag_ids.emplace(*tag, static_cast<int32_t>(tag_totals.size()));
    if (fresh) tag_totals.emplace_back();
    return it->second;
  }

  void add_doc(int64_t edge_id, std::string_view decision, std::string_view outcome,
               const std::optional<std::string>& tag) {
    const auto tokens = tokenizer::tokenize(doc_text(decision, outcome), true);
    const auto slot = static_cast<uint32_t>(slot_edge.size());
    std::vector<uint32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) {
      const uint64_t hash = token_hash(t);
      if (auto known = token_ids.find(t, hash)) {
        ids.push_back(*known);
        continue;
      }
      ids.push_back(token_ids.add(t, hash));
      postings.emplace_back();
    }
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      postings[ids[i]].push_back(Posting{slot, static_cast<uint32_t>(j - i)});
      i = j;
    }
    const int32_t t = tag_number(tag);
    slot_edge.push_back(edge_id);
    Slot added;
    added.length = static_cast<uint32_t>(tokens.size());
    slots.push_back(added);
    slot_tag.push_back(t);
    edge_slot[edge_id] = slot;
    totals.docs += 1;
    totals.length += tokens.size();
    if (t >= 0) {
      tag_totals[static_cast<size_t>(t)].docs += 1;
      tag_totals[static_cast<size_t>(t)].length += tokens.size();
    }
  }

  void remove_doc(int64_t edge_id) {
    auto it = edge_slot.find(edge_id);
    if (it == edge_slot.end()) return;
    const uint32_t slot = it->second;
    edge_slot.erase(it);
    const int32_t t = slot_tag[slot];
    totals.docs -= 1;
    totals.length -= slots[slot].length;
    if (t >= 0) {
      tag_totals[static_cast<size_t>(t)].docs -= 1;
      tag_totals[static_cast<size_t>(t)].length -= slots[slot].length;
    }
    slot_tag[slot] = kDead;
    ++dead;
    ++dead_generation;
  }

  // Drops dead slots once they outnumber the live ones.
  void maybe_compact() {
    if (dead < 1024 || dead < edge_slot.size()) return;
    std::vector<uint32_t> remap(slot_edge.size(), UINT32_MAX);
    uint32_t next = 0;
    for (uint32_t s = 0; s < slot_edge.size(); ++s) {
      if (slot_tag[s] == kDead) continue;
      remap[s] = next;
      slot_edge[next] = slot_edge[s];
      slots[next] = slots[s];
      slot_tag[next] = slot_tag[s];
      edge_slot[slot_edge[next]] = next;
      ++next;
    }
    slot_edge.resize(next);
    slots.resize(next);
    slot_tag.resize(next);
    for (auto& list : postings) {
      size_t w = 0;
      for (const Posting& p : list) {
        if (remap[p.slot] != UINT32_MAX) list[w++] = Posting{remap[p.slot], p.tf};
      }
      list.resize(w);
    }
    dead = 0;
    ++dead_generation;
  }

  // The live postings of a token, for a query over every live slot.
  uint64_t live_postings(uint32_t token) {
    const auto& list = postings[token];
    if (dead == 0) return list.size();
    if (dead_postings.size() < postings.size()) dead_postings.resize(postings.size(), {0, 0});
    auto& [generation, count] = dead_postings[token];
    if (generation != dead_generation) {
      count = 0;
      for (const Posting& p : list) count += slot_tag[p.slot] == kDead ? 1 : 0;
      generation = dead_generation;
    }
    return list.size() - count;
  }

  uint32_t next_epoch() {
    const size_t count = slot_edge.size();
    if (member_stamp.size() < count) member_stamp.resize(count, 0);
    if (score.size() < count) score.resize(count, 0.0);
    if (++epoch == 0) {
      std::fill(member_stamp.begin(), member_stamp.end(), 0);
      for (Slot& slot : slots) slot.stamp = 0;
      epoch = 1;
    }
    return epoch;
  }
};

// One index per connection pool, shared by every copy of the store handle.
std::shared_ptr<PostingsIndex> index_for(const CausalStore& store);

// Creates the change log and its triggers when any of them is missing; notes the schema version
// so a later schema change (which may have dropped a trigger) is checked again.
Status ensure_log(Connection& conn, PostingsIndex& ix);

// Folds the logged changes since the cursor into the index; rebuilds when the log no longer
// reaches back to the cursor or when most of the store changed.
Status catch_up(Connection& conn, PostingsIndex& ix);

// Trims the change log once it runs far past what readers need; best effort.
void maybe_prune(Connection& conn, int64_t cursor);

}  // namespace tarnwick::store::causal_index

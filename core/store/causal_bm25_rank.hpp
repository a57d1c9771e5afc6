// Ranks the slots of a causal postings index by BM25, bit for bit as bm25::score ranks the
// same documents. A Ranker borrows the index: its caller holds the index's mu throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/causal_postings.hpp"

namespace tarnwick::store::causal_index {

struct Ranked {
  int64_t edge_id;
  double score;
};

// Scores the candidate slots exactly as bm25::score scores the candidate documents: the same
// statistics, the same operations in the same order. `members` restricts the candidates to
// those slots (a narrowed query); otherwise every live slot of the tag is a candidate. Several
// queries over the same candidates share their token lookups, and the start their token lists
// have in common is walked once. The caller holds the index's lock for the ranker's life.
class Ranker {
 public:
  Ranker(PostingsIndex& ix, std::optional<std::string_view> task_tag,
         const std::vector<int64_t>* members);

  // False when a narrowed candidate is not in the index: the ranking cannot be given.
  bool usable() const { return usable_; }

  // The best `limit` slots of each query, best first.
  std::vector<std::vector<Ranked>> rank(const std::vector<const std::vector<std::string>*>& queries,
                                        size_t limit);

 private:
  struct Term {
    const std::vector<Posting>* list = nullptr;
    double idf = 0.0;
    uint32_t occurrences = 0;  // the most in any one query
    // Kept for a token that occurs again: the slots it reached and its share at each (the
    // same for every query, as the statistics are), as a run of the index's kept lists.
    bool kept = false;
    size_t kept_from = 0;
    size_t kept_count = 0;
  };

  bool candidate(uint32_t slot) const {
    if (members_) return ix_.member_stamp[slot] == member_epoch_;
    const int32_t t = ix_.slot_tag[slot];
    return task_tag_ ? t == tag_ : t != kDead;
  }

  // The query as a sequence of term numbers. Distinct tokens are found by open addressing
  // over their hashes; each new one is looked up in the index once, its entry fetched a few
  // tokens ahead.
  std::vector<uint32_t> resolve(const std::vector<std::string>& tokens);

  // Adds the shares of positions [from, to) of a query, in order, as bm25::score adds them. A
  // token met again adds the shares its first occurrence computed, so a long query with
  // repeats walks each token's postings once (the sums are the same to the bit).
  void walk(const std::vector<uint32_t>& sequence, size_t from, size_t to,
            std::vector<uint32_t>& seen, std::vector<uint32_t>& touched);

  // The `limit` best of the touched slots scoring above 0, best first: a heap of the best so
  // far whose top is the worst of them (edge ids differ, so the order is total).
  std::vector<Ranked> best(const std::vector<uint32_t>& touched, size_t limit) const;

  PostingsIndex& ix_;
  std::optional<std::string_view> task_tag_;
  const std::vector<int64_t>* members_;
  bool usable_ = true;
  int32_t tag_ = kNoTag;
  uint32_t epoch_ = 0;         // of the slots' scores
  uint32_t member_epoch_ = 0;  // of the candidate marks
  Totals stats_;
  double n_ = 0.0;
  double avg_ = 0.0;
  std::vector<Term> terms_;
  std::vector<std::string_view> texts_;  // by term number
  std::vector<uint64_t> text_hashes_;
};

// A single query's ranking; absent when a narrowed candidate is not in the index.
std::optional<std::vector<Ranked>> rank(PostingsIndex& ix, const std::vector<std::string>& tokens,
                                        std::optional<std::string_view> task_tag,
                                        const std::vector<int64_t>* members, size_t limit);

}  // namespace tarnwick::store::causal_index

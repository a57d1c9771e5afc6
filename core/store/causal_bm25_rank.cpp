/*
 * Ranks the candidate slots of a postings index by BM25 for one or more token lists at once. The
 * constructor fixes the candidate set and its statistics (document count and total length),
 * marking narrowed members in the index's member_stamp array. rank then resolves every query into
 * shared term numbers, walks each term's postings adding per-slot shares into the index's dense
 * score array, and keeps each query's best slots. Scores and marks count as valid only while their
 * stamp equals the current epoch, so nothing is cleared between queries; these scratch arrays live
 * in the index, which must stay locked for the whole ranking.
 */
#include "core/store/causal_bm25_rank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/util/top_k.hpp"

namespace tarnwick::store::causal_index {

namespace {

// Okapi constants, in the forms bm25::score sums them, so both give the same bits.
constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

// Postings read this far ahead have their slot fetched early.
constexpr size_t kPrefetchAhead = 16;
// Past this many entries (12 bytes each) a query's lists of repeated tokens' shares are freed.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;
// Tokens looked up this far ahead have their table entry fetched early.
constexpr size_t kLookupAhead = 8;

// "10" sorts before "9": edge ids compared as their decimal texts.
bool id_text_less(int64_t a, int64_t b) {
  const fmt::format_int fa(a);
  const fmt::format_int fb(b);
  return std::string_view(fa.data(), fa.size()) < std::string_view(fb.data(), fb.size());
}

}  // namespace

Ranker::Ranker(PostingsIndex& ix, std::optional<std::string_view> task_tag,
               const std::vector<int64_t>* members)
    : ix_(ix), task_tag_(task_tag), members_(members) {
  // The early return leaves stats_ at zero documents, so rank gives an empty list per query, which
  // is the right answer when the member list is absent or empty.
  if (task_tag) {
    auto it = ix.tag_ids.find(std::string(*task_tag));
    if (it == ix.tag_ids.end()) {
      // No live edge carries the tag, so a narrowed candidate list must be empty too.
      if (members && !members->empty()) usable_ = false;
      return;
    }
    tag_ = it->second;
  }
  // A fresh epoch makes every earlier member mark stale, so candidate() sees only the marks set
  // below.
  epoch_ = ix.next_epoch();
  member_epoch_ = epoch_;
  if (members) {
    for (int64_t id : *members) {
      auto it = ix.edge_slot.find(id);
      // A member that is not a live slot, or is live under another tag, cannot be scored from the
      // index, so the whole ranking is refused (the free rank returns nullopt).
      if (it == ix.edge_slot.end() || (task_tag && ix.slot_tag[it->second] != tag_)) {
        usable_ = false;
        return;
      }
      // Duplicate ids are counted once, because the mark shows the slot is already in the
      // statistics: members {5, 5} give docs = 1.
      if (ix.member_stamp[it->second] == member_epoch_) continue;
      ix.member_stamp[it->second] = member_epoch_;
      stats_.docs += 1;
      stats_.length += ix.slots[it->second].length;
    }
  } else {
    // Without members the running totals kept by add_doc and remove_doc are the statistics.
    stats_ = task_tag ? ix.tag_totals[static_cast<size_t>(tag_)] : ix.totals;
  }
}

std::vector<std::vector<Ranked>> Ranker::rank(
    const std::vector<const std::vector<std::string>*>& queries, size_t limit) {
  std::vector<std::vector<Ranked>> out(queries.size());
  // Each query gets an empty list when nothing can score, which also keeps avg_ from dividing by
  // zero documents.
  if (limit == 0 || stats_.docs == 0 || queries.empty()) return out;
  n_ = static_cast<double>(stats_.docs);
  avg_ = static_cast<double>(stats_.length) / n_;
  std::vector<std::vector<uint32_t>> sequences;
  // Every query is resolved before any walk, so terms_ holds each term's list and idf, and
  // occurrences already holds the most in any query, which decides which terms store their shares.
  for (const auto* tokens : queries) sequences.push_back(resolve(*tokens));

  // Walk the first query; where a later query starts as the first one does, it takes the
  // scores at the end of that common start and walks only its own remainder.
  const auto& first = sequences[0];
  // common ends as the longest start every query shares with the first: [a b c] and [a b d] give
  // 2.
  size_t common = first.size();
  for (size_t q = 1; q < sequences.size(); ++q) {
    size_t c = 0;
    while (c < common && c < sequences[q].size() && sequences[q][c] == first[c]) ++c;
    common = c;
  }
  // Kept runs are offsets into these lists, so the lists start empty for each call, and seen
  // counts each term's occurrences from zero.
  ix_.kept_slots.clear();
  ix_.kept_shares.clear();
  std::vector<uint32_t> seen(terms_.size(), 0);
  std::vector<uint32_t>& touched = ix_.touched;
  touched.clear();
  walk(first, 0, common, seen, touched);
  // Snapshot of each touched slot's score and of seen after the common start, taken only when a
  // later query will restore it instead of walking that start again.
  std::vector<std::pair<uint32_t, double>> start;
  std::vector<uint32_t> seen_at_start;
  if (queries.size() > 1) {
    start.reserve(touched.size());
    for (uint32_t at : touched) start.emplace_back(at, ix_.score[at]);
    seen_at_start = seen;
  }
  walk(first, common, first.size(), seen, touched);
  out[0] = best(touched, limit);
  for (size_t q = 1; q < sequences.size(); ++q) {
    // An identical sequence ends with identical scores, so its result is copied.
    if (sequences[q] == first) {
      out[q] = out[0];
      continue;
    }
    // The new epoch makes every score stale; the snapshot's slots are then restamped with their
    // common-start scores, so slots reached only in the first query's remainder start again from
    // zero when touched.
    epoch_ = ix_.next_epoch();
    if (members_) {
      // A new epoch may have cleared the marks (it wraps around): set them again.
      member_epoch_ = epoch_;
      for (int64_t id : *members_) ix_.member_stamp[ix_.edge_slot.at(id)] = member_epoch_;
    }
    touched.clear();
    for (const auto& [at, score] : start) {
      ix_.slots[at].stamp = epoch_;
      ix_.score[at] = score;
      touched.push_back(at);
    }
    // With seen restored, a term first met after the common start is walked afresh here (its run,
    // already stored, is not stored twice), while a term met in the common start replays its
    // shares.
    seen = seen_at_start;
    walk(sequences[q], common, sequences[q].size(), seen, touched);
    out[q] = best(touched, limit);
  }
  // A query whose repeated tokens reach most of a large store leaves big lists: not kept.
  if (ix_.kept_slots.capacity() > kMaxKeptScratch) {
    std::vector<uint32_t>().swap(ix_.kept_slots);
    std::vector<double>().swap(ix_.kept_shares);
  }
  return out;
}

std::vector<uint32_t> Ranker::resolve(const std::vector<std::string>& tokens) {
  std::vector<uint32_t> sequence(tokens.size());
  std::vector<uint64_t> hashes(tokens.size());
  for (size_t q = 0; q < tokens.size(); ++q) hashes[q] = token_hash(tokens[q]);
  const size_t known_terms = terms_.size();
  // The local table is at least twice the terms it can hold (known texts plus every token), so it
  // stays at most half full and each probe ends: 5 known texts and 4 tokens give 32.
  size_t capacity = 16;
  while (capacity < 2 * (tokens.size() + texts_.size())) capacity *= 2;
  const size_t mask = capacity - 1;
  std::vector<uint32_t> slot_of(capacity, 0);  // 1 + a term number
  // Terms from earlier calls are reinserted so a token met in another query gets the same number,
  // and with it the same Term, lookup and kept run.
  for (uint32_t t = 0; t < texts_.size(); ++t) {
    size_t i = text_hashes_[t] & mask;
    while (slot_of[i] != 0) i = (i + 1) & mask;
    slot_of[i] = t + 1;
  }
  std::vector<uint32_t> occurrences;
  for (size_t q = 0; q < tokens.size(); ++q) {
    for (size_t i = hashes[q] & mask;; i = (i + 1) & mask) {
      const uint32_t entry = slot_of[i];
      if (entry == 0) {
        // A new token takes the next term number; the entry stores number + 1 because 0 marks an
        // empty entry.
        slot_of[i] = static_cast<uint32_t>(texts_.size() + 1);
        sequence[q] = static_cast<uint32_t>(texts_.size());
        texts_.push_back(tokens[q]);
        text_hashes_.push_back(hashes[q]);
        break;
      }
      if (text_hashes_[entry - 1] == hashes[q] && texts_[entry - 1] == tokens[q]) {
        sequence[q] = entry - 1;
        break;
      }
    }
  }
  terms_.resize(texts_.size());
  std::vector<uint32_t> counts(texts_.size(), 0);
  for (const uint32_t number : sequence) ++counts[number];
  // occurrences keeps the largest count in any single query: a token twice in one query and once
  // in another keeps 2, so its shares are stored on its first walk.
  for (size_t t = 0; t < terms_.size(); ++t) {
    terms_[t].occurrences = std::max(terms_[t].occurrences, counts[t]);
  }
  constexpr uint32_t kUnknown = UINT32_MAX;
  const size_t fresh = texts_.size() - known_terms;
  std::vector<uint32_t> ids(fresh, kUnknown);
  for (size_t d = 0; d < fresh; ++d) {
    const size_t t = known_terms + d;
    if (d + kLookupAhead < fresh) ix_.token_ids.prefetch(text_hashes_[t + kLookupAhead]);
    if (auto known = ix_.token_ids.find(texts_[t], text_hashes_[t])) {
      ids[d] = *known;
      __builtin_prefetch(&ix_.postings[*known]);
    }
  }
  // Only terms new to this Ranker are looked up, so a term shared by several queries has its df
  // and idf computed once.
  for (size_t d = 0; d < fresh; ++d) {
    if (ids[d] == kUnknown) continue;
    const auto& list = ix_.postings[ids[d]];
    uint64_t df = 0;
    // Over every live slot df is the posting count less the dead postings; a tagged or narrowed
    // query counts its candidates in the list.
    if (!members_ && !task_tag_) {
      df = ix_.live_postings(ids[d]);
    } else {
      for (const Posting& p : list) df += candidate(p.slot) ? 1 : 0;
    }
    // A term in no candidate keeps a null list and walk skips it. idf = ln((N - df + 0.5) / (df +
    // 0.5) + 1): N = 10 and df = 2 give ln(8.5 / 2.5 + 1) = ln 4.4 ≈ 1.48.
    if (df > 0) {
      const double dd = static_cast<double>(df);
      terms_[known_terms + d].list = &list;
      terms_[known_terms + d].idf = std::log((n_ - dd + 0.5) / (dd + 0.5) + 1.0);
    }
  }
  return sequence;
}

void Ranker::walk(const std::vector<uint32_t>& sequence, size_t from, size_t to,
                  std::vector<uint32_t>& seen, std::vector<uint32_t>& touched) {
  // With no narrowing, no tag and no dead slots every posting is a candidate, so the per-posting
  // check is skipped.
  const bool every_live = !members_ && !task_tag_ && ix_.dead == 0;
  for (size_t q = from; q < to; ++q) {
    Term& term = terms_[sequence[q]];
    if (!term.list) continue;
    // A repeat adds the shares its first occurrence stored, equal to a fresh walk because the
    // statistics and idf do not change within the call.
    if (++seen[sequence[q]] > 1) {
      const uint32_t* reached = ix_.kept_slots.data() + term.kept_from;
      const double* shares = ix_.kept_shares.data() + term.kept_from;
      const size_t count = term.kept_count;
      for (size_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count) {
          __builtin_prefetch(&ix_.score[reached[i + kPrefetchAhead]]);
        }
        ix_.score[reached[i]] += shares[i];
      }
      continue;
    }
    // Shares are stored only on a term's first walk in this call, and only when some query holds
    // it more than once.
    const bool keep = term.occurrences > 1 && !term.kept;
    if (keep) term.kept_from = ix_.kept_slots.size();
    const std::vector<Posting>& list = *term.list;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i + kPrefetchAhead < list.size()) {
        __builtin_prefetch(&ix_.slots[list[i + kPrefetchAhead].slot]);
        __builtin_prefetch(&ix_.score[list[i + kPrefetchAhead].slot]);
      }
      const Posting& p = list[i];
      if (!every_live && !candidate(p.slot)) continue;
      Slot& slot = ix_.slots[p.slot];
      const double dl = static_cast<double>(slot.length);
      const double norm = kK1 * (kOneMinusB + kB * dl / avg_);
      const double tf = static_cast<double>(p.tf);
      // A slot first reached in this epoch has its score reset and is listed in touched, so no
      // score left from an earlier query is read.
      if (slot.stamp != epoch_) {
        slot.stamp = epoch_;
        ix_.score[p.slot] = 0.0;
        touched.push_back(p.slot);
      }
      // share = tf·(k1+1)·idf / (tf + k1·(1 - b + b·dl/avg)): tf = 1 and dl = avg give norm = 1.2
      // and share = 2.2·idf / 2.2 = idf.
      const double share = tf * kK1Plus1 * term.idf / (tf + norm);
      ix_.score[p.slot] += share;
      if (keep) {
        ix_.kept_slots.push_back(p.slot);
        ix_.kept_shares.push_back(share);
      }
    }
    if (keep) {
      term.kept = true;
      term.kept_count = ix_.kept_slots.size() - term.kept_from;
    }
  }
}

std::vector<Ranked> Ranker::best(const std::vector<uint32_t>& touched, size_t limit) const {
  const auto better = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return id_text_less(a.edge_id, b.edge_id);
  };
  std::vector<Ranked> kept;
  kept.reserve(std::min(limit, touched.size()));
  for (uint32_t at : touched) {
    const double score = ix_.score[at];
    // Slots whose sum is not above zero are left out of the results.
    if (!(score > 0.0)) continue;
    util::keep_best(kept, Ranked{ix_.slot_edge[at], score}, limit, better);
  }
  // sort_heap orders by `better`, which puts the best hit first.
  std::sort_heap(kept.begin(), kept.end(), better);
  return kept;
}

std::optional<std::vector<Ranked>> rank(PostingsIndex& ix, const std::vector<std::string>& tokens,
                                        std::optional<std::string_view> task_tag,
                                        const std::vector<int64_t>* members, size_t limit) {
  Ranker ranker(ix, task_tag, members);
  if (!ranker.usable()) return std::nullopt;
  return std::move(ranker.rank({&tokens}, limit)[0]);
}

}  // namespace tarnwick::store::causal_index

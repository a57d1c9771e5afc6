#include "core/hippocampus/word_index.hpp"

#include <string.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace tarnwick::hippocampus {
namespace {

struct Run {
  std::string_view text;
  bool at_start;  // touches the query's start: the text's word may hold more before it
  bool at_end;    // touches the query's end: the text's word may hold more after it
};

std::vector<Run> runs_of(std::string_view q) {
  std::vector<Run> runs;
  size_t i = 0;
  while (i < q.size()) {
    if (!is_word_byte(static_cast<unsigned char>(q[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < q.size() && is_word_byte(static_cast<unsigned char>(q[j]))) ++j;
    runs.push_back({q.substr(i, j - i), i == 0, j == q.size()});
    i = j;
  }
  return runs;
}

}  // namespace

namespace {

constexpr uint64_t kTagShift = 32;
constexpr uint64_t kIdMask = (uint64_t{1} << kTagShift) - 1;

uint64_t tag_of(size_t hash) { return static_cast<uint64_t>(hash) >> kTagShift << kTagShift; }

}  // namespace

std::string_view WordIndex::word_at(uint32_t id) const {
  const size_t begin = word_start_[id];
  const size_t end = id + 1 < word_start_.size() ? word_start_[id + 1] - 1 : block_.size() - 1;
  return std::string_view(block_).substr(begin, end - begin);
}

std::optional<uint32_t> WordIndex::find_id(std::string_view word, size_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = tag_of(hash);
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((slot & ~kIdMask) == tag) {
      const auto id = static_cast<uint32_t>((slot & kIdMask) - 1);
      if (word_at(id) == word) return id;
    }
  }
}

void WordIndex::add_slot(size_t hash) {
  const uint64_t id = postings_.size() - 1;
  if (2 * postings_.size() > slots_.size()) {
    std::vector<uint64_t> grown(std::max<size_t>(1024, 2 * slots_.size()), 0);
    const size_t mask = grown.size() - 1;
    const std::hash<std::string_view> hasher;
    for (uint32_t w = 0; w < id; ++w) {
      const size_t h = hasher(word_at(w));
      size_t at = h & mask;
      while (grown[at] != 0) at = (at + 1) & mask;
      grown[at] = tag_of(h) | (w + 1);
    }
    slots_ = std::move(grown);
  }
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = tag_of(hash) | (id + 1);
}

void WordIndex::post(uint32_t node, std::string_view word, size_t hash) {
  uint32_t id;
  if (auto found = find_id(word, hash)) {
    id = *found;
  } else {
    id = static_cast<uint32_t>(postings_.size());
    ids_.emplace(std::string(word), id);
    postings_.emplace_back();
    word_start_.push_back(block_.size());
    block_.append(word);
    block_.push_back('\0');
    add_slot(hash);
  }
  auto& list = postings_[id];
  if (list.empty() || list.back() != node) list.push_back(node);
}

void WordIndex::add(uint32_t node, std::string_view lowered) {
  const std::hash<std::string_view> hasher;
  std::vector<std::string_view> words;
  const bool long_text = lowered.size() >= kLocalSetFrom;
  size_t i = 0;
  while (i < lowered.size()) {
    if (!is_word_byte(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lowered.size() && is_word_byte(static_cast<unsigned char>(lowered[j]))) ++j;
    const std::string_view word = lowered.substr(i, j - i);
    if (long_text) {
      words.push_back(word);
    } else {
      post(node, word, hasher(word));
    }
    i = j;
  }
  if (!long_text) return;
  // A long text repeats its words, and a repeat changes nothing (the node is already last on
  // that word's list): only each word's first occurrence, in text order, reaches the index.
  const std::vector<std::string_view> distinct = distinct_in_order(words);
  // Each lookup is a chain of cache misses (slot, word bytes, the word's list). A block of words
  // at a time, their lines are fetched a step at a time in passes of prefetches that do not
  // wait on each other, so the misses of different words overlap, and the posts then find their
  // lines in cache; a block's lines fit in the core's own caches. Only a warm-up: a slot may
  // turn out to be another word's.
  std::vector<size_t> hashes(distinct.size());
  for (size_t w = 0; w < distinct.size(); ++w) hashes[w] = hasher(distinct[w]);
  std::vector<uint32_t> ids;
  ids.reserve(kPrefetchBlock);
  for (size_t from = 0; from < distinct.size(); from += kPrefetchBlock) {
    const size_t to = std::min(distinct.size(), from + kPrefetchBlock);
    if (!slots_.empty()) {
      const size_t mask = slots_.size() - 1;
      for (size_t w = from; w < to; ++w) __builtin_prefetch(&slots_[hashes[w] & mask]);
      ids.clear();
      for (size_t w = from; w < to; ++w) {
        const uint64_t slot = slots_[hashes[w] & mask];
        if (slot == 0) continue;
        const auto id = static_cast<uint32_t>((slot & kIdMask) - 1);
        ids.push_back(id);
        __builtin_prefetch(&word_start_[id]);
        __builtin_prefetch(&postings_[id]);
      }
      for (const uint32_t id : ids) {
        __builtin_prefetch(block_.data() + word_start_[id]);
        const auto& list = postings_[id];
        if (!list.empty()) __builtin_prefetch(&list.back());
      }
    }
    for (size_t w = from; w < to; ++w) post(node, distinct[w], hashes[w]);
  }
}

std::vector<uint32_t> WordIndex::words_containing(std::string_view run, bool at_start,
                                                  bool at_end) const {
  std::vector<uint32_t> ids;
  if (!at_start && !at_end) {
    if (auto it = ids_.find(run); it != ids_.end()) ids.push_back(it->second);
    return ids;
  }
  // One pass over the block; a hit never spans two words, since the run holds no NUL.
  const char* base = block_.data();
  size_t pos = 0;
  while (pos + run.size() <= block_.size()) {
    const void* hit = ::memmem(base + pos, block_.size() - pos, run.data(), run.size());
    if (hit == nullptr) break;
    const auto at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    const auto word = static_cast<uint32_t>(
        std::upper_bound(word_start_.begin(), word_start_.end(), at) - word_start_.begin() - 1);
    const size_t begin = word_start_[word];
    const size_t end = word + 1 < word_start_.size() ? word_start_[word + 1] - 1 : block_.size() - 1;
    // A run that touches only the query's end must open the word; one touching only its start
    // must close it; one touching both may sit anywhere.
    const bool starts_ok = at_start || at == begin;
    const bool ends_ok = at_end || at + run.size() == end;
    if (starts_ok && ends_ok) {
      ids.push_back(word);
      pos = end + 1;
    } else {
      pos = at + 1;
    }
  }
  return ids;
}

std::optional<WordIndex::Candidates> WordIndex::candidates(std::string_view lowered_query,
                                                           size_t node_count) const {
  const std::vector<Run> runs = runs_of(lowered_query);
  if (runs.empty()) return std::nullopt;

  // The whole query is one run: the nodes holding a word that contains it are exactly the hits.
  const bool single = runs.size() == 1 && runs[0].at_start && runs[0].at_end;

  // Every run of the query lies inside one word of any text holding the query: a run with a
  // separator on both sides is a whole word of it, one touching only the query's end opens a
  // word, one touching only its start closes a word. Each run's words, with their total of
  // postings; the narrowest run gives the candidates.
  struct RunWords {
    std::vector<uint32_t> words;
    size_t total = 0;
  };
  for (const auto& r : runs) {
    if (!r.at_start && !r.at_end && !ids_.contains(r.text)) {
      return Candidates{{}, true};  // no text holds that word
    }
  }
  std::vector<RunWords> sets;
  for (const auto& r : runs) {
    RunWords set;
    if (!r.at_start && !r.at_end) {
      set.words.push_back(ids_.find(r.text)->second);
    } else {
      set.words = words_containing(r.text, r.at_start, r.at_end);
    }
    for (uint32_t w : set.words) set.total += postings_[w].size();
    sets.push_back(std::move(set));
  }
  // Whole words first (the narrowest of them), else the narrowest open run.
  size_t best = sets.size();
  for (size_t i = 0; i < runs.size(); ++i) {
    const bool whole = !runs[i].at_start && !runs[i].at_end;
    const bool best_whole =
        best < sets.size() && !runs[best].at_start && !runs[best].at_end;
    if (best == sets.size() || (whole && !best_whole) ||
        (whole == best_whole && sets[i].total < sets[best].total)) {
      best = i;
    }
  }

  Candidates out;
  out.exact = single;
  const std::vector<uint32_t>& best_words = sets[best].words;
  const size_t best_total = sets[best].total;
  if (best_words.size() == 1) {
    const auto& list = postings_[best_words[0]];
    out.nodes.reserve(list.size());
    for (uint32_t n : list) {
      if (n < node_count) out.nodes.push_back(n);
    }
  } else if (best_total < node_count / 16) {
    out.nodes.reserve(best_total);
    for (uint32_t w : best_words) {
      for (uint32_t n : postings_[w]) {
        if (n < node_count) out.nodes.push_back(n);
      }
    }
    std::sort(out.nodes.begin(), out.nodes.end());
    out.nodes.erase(std::unique(out.nodes.begin(), out.nodes.end()), out.nodes.end());
  } else {
    // One bit a node: small enough to stay in cache while the postings are read.
    std::vector<uint64_t> hit((node_count + 63) / 64, 0);
    for (uint32_t w : best_words) {
      for (uint32_t n : postings_[w]) {
        if (n < node_count) hit[n / 64] |= uint64_t{1} << (n % 64);
      }
    }
    size_t count = 0;
    for (const uint64_t bits : hit) count += static_cast<size_t>(std::popcount(bits));
    out.nodes.resize(count);
    size_t at = 0;
    for (size_t w = 0; w < hit.size(); ++w) {
      for (uint64_t bits = hit[w]; bits != 0; bits &= bits - 1) {
        const auto bit = static_cast<size_t>(std::countr_zero(bits));
        out.nodes[at++] = static_cast<uint32_t>(w * 64 + bit);
      }
    }
  }

  // A node holding the query is in every run's set: the candidates keep only nodes that are,
  // for each other run whose postings are few enough to read against them.
  if (sets.size() > 1 && out.nodes.size() > 64) {
    std::vector<uint64_t> kept((node_count + 63) / 64, 0);
    std::vector<uint64_t> seen(kept.size(), 0);
    for (uint32_t n : out.nodes) kept[n / 64] |= uint64_t{1} << (n % 64);
    for (size_t i = 0; i < sets.size(); ++i) {
      if (i == best || sets[i].total > 32 * out.nodes.size()) continue;
      for (uint32_t w : sets[i].words) {
        for (uint32_t n : postings_[w]) {
          if (n < node_count) seen[n / 64] |= kept[n / 64] & (uint64_t{1} << (n % 64));
        }
      }
      std::swap(kept, seen);
      std::fill(seen.begin(), seen.end(), 0);
    }
    size_t at = 0;
    for (uint32_t n : out.nodes) {
      if (kept[n / 64] & (uint64_t{1} << (n % 64))) out.nodes[at++] = n;
    }
    out.nodes.resize(at);
  }
  return out;
}

}  // namespace tarnwick::hippocampus

// The words of the graph's lower-cased node texts with the nodes holding each, so a substring
// search narrows its candidates before it verifies them. A word is a maximal run of bytes other
// than ASCII non-alphanumerics (bytes of non-ASCII characters are word bytes), which makes the
// split byte-local: wherever a query occurs in a text, each of the query's own runs lies inside
// one word of the text. No lock of its own; it belongs to its Graph.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/distinct.hpp"

namespace tarnwick::hippocampus {

class WordIndex {
 public:
  // Posts `node` under every distinct word of its lowered text. Nodes arrive in ascending order.
  void add(uint32_t node, std::string_view lowered);

  struct Candidates {
    std::vector<uint32_t> nodes;  // ascending, distinct
    bool exact = false;           // every candidate contains the query
  };
  // A superset of the nodes below `node_count` whose lowered text contains `lowered_query`, or
  // nothing when the query holds no word byte and so cannot be narrowed.
  std::optional<Candidates> candidates(std::string_view lowered_query, size_t node_count) const;

  size_t word_count() const { return postings_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Texts of at least this many bytes skip repeated words before looking words up.
  static constexpr size_t kLocalSetFrom = 512;
  // Words of a long text whose lookups are warmed up together.
  static constexpr size_t kPrefetchBlock = 64;
  // Posts `node` under `word` (whose hash is `hash`), giving a new word the next id.
  void post(uint32_t node, std::string_view word, size_t hash);
  // The id of `word`, found through slots_, or nullopt.
  std::optional<uint32_t> find_id(std::string_view word, size_t hash) const;
  // Adds the word last given an id to slots_, growing the table first when it would be over
  // half full.
  void add_slot(size_t hash);
  std::string_view word_at(uint32_t id) const;
  // Ids of the words that contain `run`; with `at_start` / `at_end`, only those that begin /
  // end with it.
  std::vector<uint32_t> words_containing(std::string_view run, bool at_start, bool at_end) const;

  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  // The same ids in an open-addressing table, which add() reads: a slot holds the high half of
  // the word's hash and 1 + its id (0 when empty), and its place follows from the hash alone,
  // so the lookups of a long text can be prefetched ahead of their use. At most half full.
  std::vector<uint64_t> slots_;
  std::vector<std::vector<uint32_t>> postings_;  // by word id
  // Every word once, each followed by a NUL (never a word byte), in id order; word_start_[id]
  // is where word id begins.
  std::string block_;
  std::vector<size_t> word_start_;
};

using util::distinct_in_order;

// True for the bytes that words are made of.
inline bool is_word_byte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace tarnwick::hippocampus

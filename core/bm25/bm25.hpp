// Okapi BM25 over a small per-query index. Pure functions; an index is read-only while scored,
// so one index may be scored from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::bm25 {

// The candidates of one query. The three lists hold one entry per document at the same position.
struct Bm25Index {
  std::vector<std::unordered_map<std::string, uint64_t>> documents;  // token → term frequency
  std::vector<std::string> doc_ids;
  std::vector<uint64_t> doc_lengths;  // token count of each document
  std::unordered_map<std::string, uint64_t> doc_freqs;  // token → documents containing it
  double avg_doc_len = 0.0;
};

struct Bm25Hit {
  std::string doc_id;
  double score = 0.0;
};

// One term of a document the query holds: its remaining positions in the query, ascending, and
// its share of the document's score at each.
struct ShareRun {
  const uint32_t* at;
  const uint32_t* end;
  double share;
};

// Adds up the runs' shares in query order, each share once at every one of its positions: the
// order in which a walk of the query adds them, so the sum comes out the same to the last bit.
// Empties `runs`.
double sum_in_query_order(std::vector<ShareRun>& runs);

// The documents scoring above 0 against the query tokens (a repeated token counts again), best
// first, equal scores by id in byte order; at most `limit` of them.
std::vector<Bm25Hit> score(const Bm25Index& index, std::span<const std::string> query_tokens,
                           size_t limit);

}  // namespace tarnwick::bm25

// The scored edge record every edge search returns. A plain value; copied freely.
#pragma once

#include <algorithm>
#include <vector>

#include "core/store/rows.hpp"

namespace tarnwick::retrieval {

struct EdgeHit {
  store::EdgeRow edge;
  double score = 0.0;  // boosted cosine, BM25 score, or 0 for a keyword listing
};

// Highest score first; equal (or incomparable) scores keep the order the search produced them.
inline void sort_hits(std::vector<EdgeHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const EdgeHit& a, const EdgeHit& b) { return a.score > b.score; });
}

}  // namespace tarnwick::retrieval

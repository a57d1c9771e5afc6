#include "core/bm25/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnwick::bm25 {
namespace {

// k1 = 1.2 and b = 0.75, written in the forms the sum uses so it is computed the same way
// everywhere: k1 + 1 = 2.2, 1 - b = 0.25.
constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

struct Scored {
  size_t doc;
  double score;
};

// Up to this many terms the next position is found by a scan rather than a heap.
constexpr size_t kScanRuns = 8;

}  // namespace

double sum_in_query_order(std::vector<ShareRun>& runs) {
  double total = 0.0;
  if (runs.size() <= kScanRuns) {
    while (!runs.empty()) {
      size_t next = 0;
      for (size_t r = 1; r < runs.size(); ++r) {
        if (*runs[r].at < *runs[next].at) next = r;
      }
      total += runs[next].share;
      if (++runs[next].at == runs[next].end) {
        runs[next] = runs.back();
        runs.pop_back();
      }
    }
    return total;
  }
  const auto later = [](const ShareRun& a, const ShareRun& b) { return *a.at > *b.at; };
  std::make_heap(runs.begin(), runs.end(), later);
  while (!runs.empty()) {
    std::pop_heap(runs.begin(), runs.end(), later);
    ShareRun& run = runs.back();
    total += run.share;
    if (++run.at == run.end) {
      runs.pop_back();
    } else {
      std::push_heap(runs.begin(), runs.end(), later);
    }
  }
  return total;
}

std::vector<Bm25Hit> score(const Bm25Index& index, std::span<const std::string> query_tokens,
                           size_t limit) {
  std::vector<Bm25Hit> hits;
  if (limit == 0 || query_tokens.empty() || index.doc_freqs.empty()) return hits;

  const double n = static_cast<double>(index.doc_lengths.size());
  // A caller whose lists disagree in length gets the documents all three lists describe.
  const size_t docs =
      std::min({index.documents.size(), index.doc_ids.size(), index.doc_lengths.size()});

  // Each query token's document frequency is looked up once, not once per document, and the
  // positions of each known token in the query are listed once.
  std::vector<double> idf(query_tokens.size(), 0.0);
  std::vector<bool> known(query_tokens.size(), false);
  std::unordered_map<std::string_view, std::vector<uint32_t>> positions;
  size_t known_count = 0;
  for (size_t q = 0; q < query_tokens.size(); ++q) {
    const auto it = index.doc_freqs.find(query_tokens[q]);
    if (it == index.doc_freqs.end()) continue;
    const double df = static_cast<double>(it->second);
    idf[q] = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    known[q] = true;
    positions[query_tokens[q]].push_back(static_cast<uint32_t>(q));
    ++known_count;
  }

  std::vector<Scored> scored;
  std::vector<ShareRun> runs;  // the positions of each of a document's terms that the query holds
  for (size_t p = 0; p < docs; ++p) {
    const auto& terms = index.documents[p];
    if (terms.empty()) continue;
    const double dl = static_cast<double>(index.doc_lengths[p]);
    const double norm = kK1 * (kOneMinusB + kB * dl / index.avg_doc_len);
    const auto share = [&](uint64_t count, size_t q) {
      const double tf = static_cast<double>(count);
      return tf * kK1Plus1 * idf[q] / (tf + norm);
    };
    // The shares are summed in query order either way: walking the query when it is the shorter
    // side, else walking the document's terms and ordering their shares by query position.
    double total = 0.0;
    if (known_count <= terms.size()) {
      for (size_t q = 0; q < query_tokens.size(); ++q) {
        if (!known[q]) continue;
        const auto it = terms.find(query_tokens[q]);
        if (it == terms.end()) continue;
        total += share(it->second, q);
      }
    } else {
      // A term's share is the same at each of its positions; the terms' position lists are
      // merged so the shares are still added in query order.
      runs.clear();
      for (const auto& [token, count] : terms) {
        const auto at = positions.find(token);
        if (at == positions.end()) continue;
        const auto& qs = at->second;
        runs.push_back({qs.data(), qs.data() + qs.size(), share(count, qs.front())});
      }
      total = sum_in_query_order(runs);
    }
    if (total > 0.0) scored.push_back({p, total});
  }

  const auto better = [&](const Scored& x, const Scored& y) {
    if (x.score != y.score) return x.score > y.score;
    const std::string& a = index.doc_ids[x.doc];
    const std::string& b = index.doc_ids[y.doc];
    if (a != b) return a < b;
    return x.doc < y.doc;
  };
  const size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                    scored.end(), better);
  hits.reserve(keep);
  for (size_t k = 0; k < keep; ++k) {
    hits.push_back({index.doc_ids[scored[k].doc], scored[k].score});
  }
  return hits;
}

}  // namespace tarnwick::bm25

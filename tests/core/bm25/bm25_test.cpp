#include "core/bm25/bm25.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::bm25 {
namespace {

using Doc = std::pair<std::string, std::vector<std::string>>;

// Builds the index the way the store's searches do: term counts, lengths, document frequencies.
Bm25Index make_index(const std::vector<Doc>& docs) {
  Bm25Index index;
  uint64_t total = 0;
  for (const auto& [id, tokens] : docs) {
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& t : tokens) ++tf[t];
    for (const auto& entry : tf) ++index.doc_freqs[entry.first];
    index.documents.push_back(std::move(tf));
    index.doc_ids.push_back(id);
    index.doc_lengths.push_back(tokens.size());
    total += tokens.size();
  }
  if (!docs.empty()) index.avg_doc_len = static_cast<double>(total) / docs.size();
  return index;
}

std::vector<std::string> ids(const std::vector<Bm25Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.doc_id);
  return out;
}

using Q = std::vector<std::string>;

TEST(Bm25, SingleDocumentScoreIsTheIdf) {
  const Bm25Index index = make_index({{"d1", {"redis"}}});
  const auto hits = score(index, Q{"redis"}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc_id, "d1");
  EXPECT_NEAR(hits[0].score, std::log(4.0 / 3.0), 1e-12);
  EXPECT_NEAR(hits[0].score, 0.287682, 1e-6);
  // A repeated query token doubles its contribution.
  EXPECT_DOUBLE_EQ(score(index, Q{"redis", "redis"}, 10)[0].score, 2 * hits[0].score);
}

TEST(Bm25, RanksByScoreThenIdBytes) {
  const Bm25Index index = make_index({
      {"a9", {"cache", "miss"}},
      {"a10", {"cache", "miss"}},
      {"b", {"cache", "cache", "cache", "redis"}},
      {"c", {"postgres", "index"}},
      {"B", {"cache", "miss"}},
  });
  const auto hits = score(index, Q{"cache", "unknown"}, 10);
  // b has the term three times; the equal others by id bytes: "B" < "a10" < "a9".
  EXPECT_EQ(ids(hits), (Q{"b", "B", "a10", "a9"}));
  EXPECT_GT(hits[0].score, hits[1].score);
  EXPECT_EQ(hits[1].score, hits[3].score);
  EXPECT_EQ(ids(score(index, Q{"cache"}, 2)), (Q{"b", "B"}));
  EXPECT_EQ(ids(score(index, Q{"index"}, 10)), (Q{"c"}));

  // Hand-computed: N=5, df(miss)=3, avgdl=12/5, document a9 has dl=2, tf=1.
  const double idf = std::log((5.0 - 3.0 + 0.5) / (3.0 + 0.5) + 1.0);
  const double expected = 1.0 * 2.2 * idf / (1.0 + 1.2 * (0.25 + 0.75 * 2.0 / 2.4));
  const auto miss = score(index, Q{"miss"}, 10);
  ASSERT_EQ(miss.size(), 3u);
  EXPECT_DOUBLE_EQ(miss[2].score, expected);
}

TEST(Bm25, EmptyInputsAndNonPositiveScoresGiveNoHits) {
  const Bm25Index index = make_index({{"d1", {"x", "y"}}, {"d2", {"y"}}});
  EXPECT_TRUE(score(index, Q{"x"}, 0).empty());
  EXPECT_TRUE(score(index, Q{}, 5).empty());
  EXPECT_TRUE(score(Bm25Index{}, Q{"x"}, 5).empty());
  EXPECT_TRUE(score(index, Q{"zzz"}, 5).empty());
  EXPECT_EQ(ids(score(index, Q{"x"}, 5)), (Q{"d1"}));

  // A term in the document but absent from the frequencies contributes nothing.
  Bm25Index no_df = index;
  no_df.doc_freqs.erase("x");
  EXPECT_TRUE(score(no_df, Q{"x"}, 5).empty());

  // A document frequency above N makes the idf negative: such documents are no hits. A zero
  // average length gives a NaN or zero score, dropped as well.
  Bm25Index skewed = index;
  skewed.doc_freqs["x"] = 100;
  EXPECT_TRUE(score(skewed, Q{"x"}, 5).empty());
  Bm25Index zero_avg = index;
  zero_avg.avg_doc_len = 0.0;
  zero_avg.doc_lengths = {0, 0};
  EXPECT_TRUE(score(zero_avg, Q{"y"}, 5).empty());
}

TEST(Bm25, ListsOfDifferentLengthsAreReadOnlyWhereAllAgree) {
  Bm25Index index = make_index({{"d1", {"x"}}, {"d2", {"x"}}});
  index.doc_ids.pop_back();
  EXPECT_EQ(ids(score(index, Q{"x"}, 5)), (Q{"d1"}));
}

// The scorer as plainly stated: every document against every query position, in query order.
std::vector<Bm25Hit> reference_score(const Bm25Index& index, const Q& query, size_t limit) {
  const double n = static_cast<double>(index.doc_lengths.size());
  std::vector<std::pair<size_t, double>> scored;
  for (size_t p = 0; p < index.documents.size(); ++p) {
    const double dl = static_cast<double>(index.doc_lengths[p]);
    double total = 0.0;
    for (const auto& t : query) {
      const auto df = index.doc_freqs.find(t);
      const auto tf = index.documents[p].find(t);
      if (df == index.doc_freqs.end() || tf == index.documents[p].end()) continue;
      const double d = static_cast<double>(df->second);
      const double idf = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
      const double f = static_cast<double>(tf->second);
      total += f * 2.2 * idf / (f + 1.2 * (0.25 + 0.75 * dl / index.avg_doc_len));
    }
    if (total > 0.0) scored.emplace_back(p, total);
  }
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return index.doc_ids[a.first] < index.doc_ids[b.first];
  });
  std::vector<Bm25Hit> hits;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) {
    hits.push_back({index.doc_ids[scored[i].first], scored[i].second});
  }
  return hits;
}

TEST(Bm25, LongQueriesScoreBitForBitAsTheQueryOrderedSum) {
  // Queries far longer than the documents, with repeats, unknown and non-ASCII tokens, so the
  // shares of one document are summed out of term order unless the scorer restores query order.
  std::mt19937 rng(3);
  const Q vocab = {"cache", "redis", "超时", "部署", "déjà", "x", "y", "z", "w", "v", "u", "t"};
  std::vector<Doc> docs;
  for (int d = 0; d < 60; ++d) {
    Q tokens;
    const int len = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) tokens.push_back(vocab[rng() % vocab.size()]);
    docs.push_back({"d" + std::to_string(d), tokens});
  }
  // Documents holding most of the vocabulary, so many terms' positions are merged at once.
  for (int d = 0; d < 5; ++d) {
    Q tokens;
    for (int i = 0; i < 40; ++i) tokens.push_back(vocab[rng() % vocab.size()]);
    docs.push_back({"long" + std::to_string(d), tokens});
  }
  const Bm25Index index = make_index(docs);
  for (size_t len : {1, 2, 5, 13, 40, 200, 1500}) {
    Q query;
    for (size_t i = 0; i < len; ++i) {
      query.push_back(rng() % 7 == 0 ? "unknown" + std::to_string(rng() % 3)
                                     : vocab[rng() % vocab.size()]);
    }
    const auto expected = reference_score(index, query, 25);
    const auto got = score(index, query, 25);
    ASSERT_EQ(got.size(), expected.size()) << len;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].doc_id, expected[i].doc_id) << len;
      EXPECT_EQ(got[i].score, expected[i].score) << len << " " << got[i].doc_id;
    }
  }
}

}  // namespace
}  // namespace tarnwick::bm25

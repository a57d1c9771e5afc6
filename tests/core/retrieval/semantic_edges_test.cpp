#include "core/retrieval/semantic_edges.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/store/vectors.hpp"
#include "tests/core/retrieval/recall_fixture.hpp"

namespace tarnwick::retrieval {
namespace {

class SemanticEdgesTest : public recall_testing::RecallStoreTest {
 protected:
  void TearDown() override { ::unsetenv("TARNWICK_ENTITY_BOOST"); }
  void vector(int64_t id, std::vector<float> v) {
    ASSERT_TRUE(store::upsert_edge_embedding(store(), id, "m", v).ok());
  }
  std::vector<EdgeHit> search(const std::string& text, std::optional<std::string> tag,
                              size_t limit) {
    std::optional<std::string_view> t;
    if (tag) t = *tag;
    auto hits = semantic_edge_search(store(), std::vector<float>{1, 0}, text, t, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    return hits.ok() ? *hits : std::vector<EdgeHit>{};
  }
};

TEST_F(SemanticEdgesTest, EntityMatchesLiftTheCosineByTheBoost) {
  // cosine 0.6 for (3, 4) against (1, 0).
  const int64_t id = edge("We moved Billing to Postgres", "then Billing stayed up");
  vector(id, {3, 4});
  struct Case {
    const char* name;
    const char* boost;  // null: unset
    const char* query;
    double factor;
  };
  const std::vector<Case> cases = {
      {"two terms, default boost", nullptr, "does it matter for Billing and Postgres", 2.0},
      {"two terms, boost 1", "1", "does it matter for Billing and Postgres", 3.0},
      {"unparsable boost falls back", " 1", "does it matter for Billing and Postgres", 2.0},
      {"a repeated query term counts twice", "1", "ask Postgres and Postgres", 3.0},
      {"sentence-initial words are no terms", "1", "Postgres. Billing", 1.0},
      {"boost 0 switches it off", "0", "ask Postgres", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.boost) {
      ::setenv("TARNWICK_ENTITY_BOOST", c.boost, 1);
    } else {
      ::unsetenv("TARNWICK_ENTITY_BOOST");
    }
    const auto hits = search(c.query, std::nullopt, 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(hits[0].score, 0.6 * c.factor);
  }
}

TEST_F(SemanticEdgesTest, OnlyLiveVectorEdgesOfTheTagComeBackBestFirst) {
  const int64_t best = edge("a", "b", "t");
  const int64_t other_len = edge("c", "d", "t");
  const int64_t tie_first = edge("e", "f", "t");
  const int64_t tie_second = edge("g", "h", "t");
  const int64_t retired = edge("i", "j", "t");
  const int64_t untagged = edge("k", "l");
  edge("m", "n", "t");  // no vector
  const int64_t bad_blob = edge("o", "p", "t");
  vector(best, {1, 0});
  vector(other_len, {1, 0, 0});
  vector(tie_first, {1, 1});
  vector(tie_second, {1, 1});
  vector(retired, {1, 0});
  vector(untagged, {1, 0});
  exec(fmt::format("UPDATE edge_embeddings SET vector = x'000000' WHERE edge_id = {}", bad_blob));
  retire(retired);

  const auto hits = search("", "t", 10);
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.edge.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{best, tie_first, tie_second, other_len}));
  EXPECT_EQ(hits.back().score, 0.0);

  store().edge_token_cache->map.clear();
  EXPECT_TRUE(search("", "t", 0).empty());
  EXPECT_EQ(store().edge_token_cache->map.size(), 4u);  // every edge read, none kept
}

TEST_F(SemanticEdgesTest, FullTokenCacheStartsOverWithTheNewEdge) {
  const int64_t id = edge("x", "y");
  vector(id, {1, 0});
  store().edge_token_cache_cap = 2;
  store().edge_token_cache->map[-1] = nullptr;
  store().edge_token_cache->map[-2] = nullptr;
  search("", std::nullopt, 1);
  ASSERT_EQ(store().edge_token_cache->map.size(), 1u);
  EXPECT_TRUE(store().edge_token_cache->map.count(id));
}

}  // namespace
}  // namespace tarnwick::retrieval

/*
 * Tests storing one embedding per agent fact and ranking live facts by cosine similarity to a
 * query vector. Facts are inserted with raw SQL and embeddings through upsert_fact_embedding;
 * semantic_search_facts is then checked for scope filtering, retired and unembedded facts, limits,
 * the order of tied scores, NaN scores and malformed stored vectors. One randomized test compares
 * every search against a reference ranking built from cosine_similarity and a sort over all stored
 * candidates, including the exact score bits.
 */
#include "core/store/fact_embeddings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;
using V = std::vector<float>;

class FactEmbeddingsTest : public StoreTest {
 protected:
  // Every fact gets created_at 1 and updated_at 2; the id is read back as MAX(id).
  int64_t add_fact(const std::string& key, const std::string& scope = "user") {
    exec("INSERT INTO agent_facts (key, value, scope, created_at, updated_at) VALUES ('" + key +
         "', 'v', '" + scope + "', 1, 2)");
    return scalar("SELECT MAX(id) FROM agent_facts");
  }
  // Returns hit ids in rank order; when the search fails it records the failure and returns an
  // empty list.
  std::vector<int64_t> ids(const std::optional<std::string>& scope, const V& query,
                           size_t limit = 10) {
    auto hits = semantic_search_facts(store(), query, scope, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    std::vector<int64_t> out;
    if (hits.ok()) {
      for (const auto& [fact, score] : *hits) out.push_back(fact.id);
    }
    return out;
  }
};

TEST_F(FactEmbeddingsTest, UpsertReplacesVectorAndNotesModel) {
  int64_t id = add_fact("k");
  // With the fake clock the second upsert runs at 300, which becomes the embedding row's
  // created_at.
  clock::ScopedFakeClock fake(100);
  ASSERT_TRUE(upsert_fact_embedding(store(), id, "m1", V{1, 0}).ok());
  fake.set(300);
  ASSERT_TRUE(upsert_fact_embedding(store(), id, "m2", V{0, 1}).ok());
  // The second upsert replaces the first row instead of adding one, and its model is written both
  // to the embedding row and to agent_facts.embedding_model.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings"), 1);
  EXPECT_EQ(text("SELECT model FROM agent_facts_embeddings"), "m2");
  EXPECT_EQ(scalar("SELECT created_at FROM agent_facts_embeddings"), 300);
  EXPECT_EQ(text("SELECT embedding_model FROM agent_facts"), "m2");
  auto hits = semantic_search_facts(store(), V{0, 1}, std::nullopt, 5);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_NEAR((*hits)[0].second, 1.0, 1e-12);
  EXPECT_EQ((*hits)[0].first.key, "k");
  // The hit carries the fact's own columns, e.g. updated_at 2 from add_fact, not the embedding's
  // timestamp.
  EXPECT_EQ((*hits)[0].first.updated_at, 2);
}

TEST_F(FactEmbeddingsTest, RankingCandidatesAndLimits) {
  int64_t best = add_fact("best");
  int64_t tie_a = add_fact("tie_a");
  int64_t tie_b = add_fact("tie_b");
  int64_t other_dim = add_fact("other_dim");
  int64_t negative = add_fact("negative");
  int64_t retired = add_fact("retired");
  int64_t scoped = add_fact("scoped", "tenant:acme");
  add_fact("no_vector");
  ASSERT_TRUE(upsert_fact_embedding(store(), best, "m", V{1, 0}).ok());
  // tie_b is embedded before tie_a, but {1,1} and {2,2} score the same (about 0.707) against
  // {1,0}; the expected tie_a then tie_b shows ties break by fact id, not by embedding order.
  ASSERT_TRUE(upsert_fact_embedding(store(), tie_b, "m", V{1, 1}).ok());
  ASSERT_TRUE(upsert_fact_embedding(store(), tie_a, "m", V{2, 2}).ok());
  // A vector of another length is still a candidate; it must rank below the ties and above the
  // opposite vector {-1,0}.
  ASSERT_TRUE(upsert_fact_embedding(store(), other_dim, "m", V{1, 0, 0}).ok());
  ASSERT_TRUE(upsert_fact_embedding(store(), negative, "m", V{-1, 0}).ok());
  ASSERT_TRUE(upsert_fact_embedding(store(), retired, "m", V{1, 0}).ok());
  ASSERT_TRUE(upsert_fact_embedding(store(), scoped, "m", V{1, 0}).ok());
  // The retired fact and the fact with no vector must both be absent from every result.
  exec("UPDATE agent_facts SET valid_to = 5 WHERE id = " + std::to_string(retired));

  EXPECT_EQ(ids(std::string("user"), V{1, 0}),
            (std::vector<int64_t>{best, tie_a, tie_b, other_dim, negative}));
  // With no scope every scope is searched; best and scoped both score 1, so the limit of 2 keeps
  // them in id order.
  EXPECT_EQ(ids(std::nullopt, V{1, 0}, 2), (std::vector<int64_t>{best, scoped}));
  EXPECT_EQ(ids(std::string("tenant:acme"), V{1, 0}), std::vector<int64_t>{scoped});
  EXPECT_TRUE(ids(std::nullopt, V{1, 0}, 0).empty());
  // An empty query scores every candidate 0 and keeps their order.
  EXPECT_EQ(ids(std::string("user"), V{}, 3), (std::vector<int64_t>{best, tie_a, tie_b}));
}

TEST_F(FactEmbeddingsTest, RankingEqualsSortingEveryCandidate) {
  // Few distinct vectors, so that many scores tie; a NaN vector now and then; two scopes.
  std::mt19937 rng(11);
  // The pool includes a zero vector and a scaled copy of {1,0} to force many equal scores.
  const std::vector<V> pool = {{1, 0}, {2, 0}, {1, 1}, {0, 1}, {-1, 0}, {0, 0}, {3, 1}};
  std::vector<std::pair<int64_t, V>> stored;
  const auto add = [&](int count, bool with_nan) {
    for (int i = 0; i < count; ++i) {
      // rng() % 3 is nonzero two times in three, so about two thirds of the facts are "user" and
      // the rest "agent".
      const int64_t id = add_fact(fmt::format("f{}", stored.size()), rng() % 3 ? "user" : "agent");
      V v = pool[rng() % pool.size()];
      // Only the middle fact of a batch gets a NaN component, and only in the second batch.
      if (with_nan && i == count / 2) v = {NAN, 1};
      ASSERT_TRUE(upsert_fact_embedding(store(), id, "m", v).ok());
      stored.emplace_back(id, v);
    }
  };
  const auto check = [&] {
    for (const V& query : {V{1, 0}, V{1, 2}, V{0, 0}}) {
      for (const std::optional<std::string>& scope :
           {std::optional<std::string>(), std::optional<std::string>("agent")}) {
        std::vector<int64_t> ids;
        std::vector<double> scores;
        for (const auto& [id, v] : stored) {
          // The scope is read back from the table, so the reference uses the same data as the
          // search.
          if (scope && scalar("SELECT scope = '" + *scope + "' FROM agent_facts WHERE id = " +
                              std::to_string(id)) == 0) {
            continue;
          }
          ids.push_back(id);
          scores.push_back(cosine_similarity(query, v));
        }
        std::vector<size_t> order(ids.size());
        std::iota(order.begin(), order.end(), size_t{0});
        // Without NaN, ties break by insertion index, which is id order. With a NaN, the reference
        // is whatever stable_sort gives with a plain greater-than comparison, and the search must
        // reproduce it exactly.
        if (std::any_of(scores.begin(), scores.end(), [](double x) { return std::isnan(x); })) {
          std::stable_sort(order.begin(), order.end(),
                           [&](size_t a, size_t b) { return scores[a] > scores[b]; });
        } else {
          std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
          });
        }
        for (size_t limit : {size_t{0}, size_t{1}, size_t{9}, size_t{1000}}) {
          auto hits = semantic_search_facts(store(), query, scope, limit);
          ASSERT_TRUE(hits.ok());
          // Each limit returns min(limit, candidates) hits: 0, 1, 9 or all of them.
          ASSERT_EQ(hits->size(), std::min(limit, order.size()));
          for (size_t k = 0; k < hits->size(); ++k) {
            EXPECT_EQ((*hits)[k].first.id, ids[order[k]]) << limit << " #" << k;
            // memcmp compares the bit patterns, so NaN scores and the sign of zero must match as
            // well, which a floating-point equality check could not test.
            EXPECT_EQ(std::memcmp(&(*hits)[k].second, &scores[order[k]], sizeof(double)), 0);
          }
        }
      }
    }
  };
  add(200, false);
  check();
  add(100, true);  // a NaN score: every candidate is sorted as before
  check();
}

TEST_F(FactEmbeddingsTest, BadBlobsSkipOrFail) {
  int64_t good = add_fact("good");
  int64_t odd = add_fact("odd");
  ASSERT_TRUE(upsert_fact_embedding(store(), good, "m", V{1}).ok());
  exec("INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at) VALUES (" +
       std::to_string(odd) + ", 'm', x'00000000AA', 1)");
  EXPECT_EQ(ids(std::nullopt, V{1}), std::vector<int64_t>{good});

  // A text value in the vector column fails the whole search instead of being skipped.
  exec("UPDATE agent_facts_embeddings SET vector = 'text' WHERE fact_id = " + std::to_string(odd));
  auto hits = semantic_search_facts(store(), V{1}, std::nullopt, 5);
  ASSERT_FALSE(hits.ok());
  EXPECT_NE(hits.error().message().find("Invalid column type Text"), std::string::npos);
}

TEST_F(FactEmbeddingsTest, UnknownFactIsRefused) {
  // There is no fact 42, so the upsert is refused and no embedding row is written.
  EXPECT_FALSE(upsert_fact_embedding(store(), 42, "m", V{1}).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings"), 0);
}

}  // namespace
}  // namespace tarnwick::store

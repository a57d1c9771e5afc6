/*
 * Checks semantic_edge_search, which scores each live edge that has a stored embedding by cosine
 * similarity to a query vector, multiplies that by one plus the entity-term matches times the
 * TARNWICK_ENTITY_BOOST value, and returns the best hits up to a limit. The fixture adds helpers
 * to store a vector and to search with the fixed query {1, 0}, and clears the boost variable after
 * each test. Two worked tests pin the formula and the filtering. Two seeded random tests compare
 * every result, both id and score bit for bit, with reference_search, which reads and scores every
 * row directly.
 */
#include "core/retrieval/semantic_edges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>

#include "core/patterns/tokenizer.hpp"
#include "core/store/edges.hpp"
#include "core/store/pool.hpp"
#include "core/store/vectors.hpp"
#include "tests/core/retrieval/recall_fixture.hpp"

namespace tarnwick::retrieval {
namespace {

class SemanticEdgesTest : public recall_testing::RecallStoreTest {
 protected:
  // setenv changes the whole process environment, so without this a boost set by one test would
  // carry into the next.
  void TearDown() override { ::unsetenv("TARNWICK_ENTITY_BOOST"); }
  void vector(int64_t id, std::vector<float> v) {
    ASSERT_TRUE(store::upsert_edge_embedding(store(), id, "m", v).ok());
  }
  // Always searches with the query vector {1, 0}. On an error it records a failure and returns no
  // hits, so the callers' size checks fail instead of dereferencing a bad result. The string_view
  // in t points into tag, which lives until the call returns.
  std::vector<EdgeHit> search(const std::string& text, std::optional<std::string> tag,
                              size_t limit) {
    std::optional<std::string_view> t;
    if (tag) t = *tag;
    auto hits = semantic_edge_search(store(), std::vector<float>{1, 0}, text, t, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    return hits.ok() ? *hits : std::vector<EdgeHit>{};
  }
};

// Worked case for the default boost: 'Billing' and 'Postgres' both appear in the edge, so matches
// is 2. A factor of 2.0 then means the default boost is 0.5, giving 0.6 * (1 + 2 * 0.5) = 1.2.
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
  // The leading space makes ' 1' fail to parse, so the default applies again. 'Postgres and
  // Postgres' counts 2 matches because each occurrence in the query is looked up. 'Postgres.
  // Billing' gives factor 1.0 because neither word yields an entity term.
  const std::vector<Case> cases = {
      {"two terms, default boost", nullptr, "does it matter for Billing and Postgres", 2.0},
      {"two terms, boost 1", "1", "does it matter for Billing and Postgres", 3.0},
      {"unparsable boost falls back", " 1", "does it matter for Billing and Postgres", 2.0},
      {"a repeated query term counts twice", "1", "ask Postgres and Postgres", 3.0},
      {"sentence-initial words are no terms", "1", "Postgres. Billing", 1.0},
      {"boost 0 switches it off", "0", "ask Postgres", 1.0},
  };
  // Each case sets or clears the variable before its search and the expected scores differ per
  // case, so the boost is read at search time rather than fixed once.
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

// Scores against {1, 0} are 1.0 for best, about 0.707 for each tie and 0.0 for other_len. The
// empty text gives no entity terms, so no boost applies. Equal scores keep id order, so tie_first
// comes before tie_second.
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
  // The blob is written with SQL, bypassing upsert_edge_embedding. Its vector cannot be decoded,
  // so the edge must be left out without failing the search.
  exec(fmt::format("UPDATE edge_embeddings SET vector = x'000000' WHERE edge_id = {}", bad_blob));
  retire(retired);

  const auto hits = search("", "t", 10);
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.edge.id);
  // Left out are the retired edge, the untagged one, the one with no vector and the one with the
  // unreadable blob.
  EXPECT_EQ(ids, (std::vector<int64_t>{best, tie_first, tie_second, other_len}));
  // A vector of a different length from the query scores exactly 0.0 and is still returned, in
  // last place.
  EXPECT_EQ(hits.back().score, 0.0);

  // A limit of zero yields an empty list, not an error.
  EXPECT_TRUE(search("", "t", 0).empty());
}

// The search as plainly stated: every live edge with a vector read and scored, rows in id order.
std::vector<EdgeHit> reference_search(store::CausalStore& store, const std::vector<float>& q,
                                      const std::string& text, std::optional<std::string> tag,
                                      size_t limit) {
  // The boost and the query terms are read once, so every row of one search uses the same values.
  const double boost = entity_boost();
  const auto query_terms = tokenizer::entity_terms(text);
  auto conn = store::checkout_connection(store);
  // The inner join drops edges without an embedding row, and valid_to IS NULL keeps only live
  // edges.
  std::string sql = fmt::format(
      "SELECT {}, ee.vector{}JOIN edge_embeddings ee ON ee.edge_id = ce.id WHERE ce.valid_to IS "
      "NULL",
      store::EDGE_COLUMNS, store::EDGE_FROM);
  if (tag) sql += " AND ce.task_tag = ?1";
  sql += " ORDER BY ce.id";
  auto stmt = (*conn)->prepare_uncached(sql);
  if (tag) stmt->bind(1, *tag);
  std::vector<EdgeHit> hits;
  while (*stmt->step()) {
    auto edge = store::read_edge_row(*stmt);
    // Column 19 is ee.vector only while EDGE_COLUMNS names 19 columns before it, so changing that
    // list means changing this index.
    auto vec = store::decode_vector(*store::row_get_blob(*stmt, 19));
    if (!vec.ok()) continue;
    // Decision and outcome terms go into one set, so an edge counts a term once however often it
    // appears, while every occurrence in the query counts.
    auto terms = tokenizer::entity_terms(edge->decision);
    for (auto& t : tokenizer::entity_terms(edge->outcome)) terms.push_back(t);
    const std::unordered_set<std::string> set(terms.begin(), terms.end());
    uint64_t matches = 0;
    for (const auto& t : query_terms) matches += set.count(t);
    const double cos = store::cosine_similarity(q, *vec);
    // The score is cosine * (1 + matches * boost). With boost -0.5 and 2 matches the factor is 0,
    // so the score is 0 whatever the cosine. With boost -1 and 2 matches the factor is -1, which
    // flips the sign.
    hits.push_back(EdgeHit{*edge, cos * (1.0 + static_cast<double>(matches) * boost)});
  }
  sort_hits(hits);
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

TEST_F(SemanticEdgesTest, SearchFromTheVectorCopiesEqualsReadingEveryRow) {
  // Random edges and vectors (NaN, zero, other lengths, blobs of bad length), texts with entity
  // terms, tags; then writes on another handle between searches, which the copies must follow.
  std::mt19937 rng(5);
  const std::vector<std::string> names = {"Billing", "Postgres", "Redis", "Kafka", "Nginx"};
  const auto sentence = [&] {
    std::string s = "we saw";
    // Each of the three words is a name two times in three, otherwise 'it'. The trailing number
    // keeps the sentences distinct.
    for (int i = 0; i < 3; ++i) s += " " + (rng() % 3 ? names[rng() % names.size()] : "it");
    return s + " " + std::to_string(rng() % 1000);
  };
  const auto random_vector = [&]() -> std::vector<float> {
    // One draw in twelve gives each of these: a zero vector, a NaN component, or a two-element
    // vector. The rest are three integers from -2 to 2, so equal scores are common.
    const auto kind = rng() % 12;
    if (kind == 0) return {0, 0, 0};
    if (kind == 1) return {1, NAN, 0};
    if (kind == 2) return {1, 2};
    std::vector<float> v(3);
    for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
    return v;
  };
  const auto put_vector = [&](store::CausalStore& st, int64_t id) {
    // One write in fifteen puts a five-byte blob straight into edge_embeddings with SQL, so the
    // search must skip a vector that does not decode.
    if (rng() % 15 == 0) {
      exec(fmt::format("INSERT OR REPLACE INTO edge_embeddings (edge_id, model, vector, "
                       "created_at) VALUES ({}, 'm', x'0000803f00', 1)",
                       id));
      return;
    }
    ASSERT_TRUE(store::upsert_edge_embedding(st, id, "m", random_vector()).ok());
  };
  std::vector<int64_t> ids;
  for (int i = 0; i < 120; ++i) {
    const std::optional<std::string> tag =
        rng() % 4 ? std::optional<std::string>(fmt::format("t{}", rng() % 3)) : std::nullopt;
    ids.push_back(edge(sentence(), sentence(), tag));
    if (rng() % 6) put_vector(store(), ids.back());
  }
  auto other = store::open_file(db_path());
  ASSERT_TRUE(other.ok());
  const std::vector<std::optional<std::string>> boosts = {std::nullopt, "1", "0", "-0.5"};
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 8; ++i) {
      const std::string query = "what about " + names[rng() % names.size()] + " and " +
                                names[rng() % names.size()];
      // Rounds 2 and 5 use a two-element query, so three-element vectors score 0.0 there. The
      // other rounds use a three-element query.
      const std::vector<float> q = round % 3 == 2 ? std::vector<float>{1, 1}
                                                   : std::vector<float>{1, -1, 0.5f};
      // Odd i search by tag (i = 1, 3, 5, 7 give t1, t0, t2, t1); even i search without a tag.
      const std::optional<std::string> tag =
          i % 2 ? std::optional<std::string>(fmt::format("t{}", i % 3)) : std::nullopt;
      const auto& boost = boosts[static_cast<size_t>(i) % boosts.size()];
      if (boost) {
        ::setenv("TARNWICK_ENTITY_BOOST", boost->c_str(), 1);
      } else {
        ::unsetenv("TARNWICK_ENTITY_BOOST");
      }
      // 500 is above the number of edges, so every hit is compared. A limit of 7 checks truncation
      // after sorting.
      const size_t limit = i % 3 == 0 ? 500 : 7;
      const auto expected = reference_search(store(), q, query, tag, limit);
      std::optional<std::string_view> t;
      if (tag) t = *tag;
      auto got = semantic_edge_search(store(), q, query, t, limit);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      ASSERT_EQ(got->size(), expected.size()) << round << "/" << i;
      for (size_t k = 0; k < got->size(); ++k) {
        EXPECT_EQ((*got)[k].edge.id, expected[k].edge.id) << round << "/" << i << " #" << k;
        // Comparing the bytes of the doubles demands identical bits. Unlike ==, this also treats
        // two NaN scores with equal bits as equal.
        EXPECT_EQ(std::memcmp(&(*got)[k].score, &expected[k].score, sizeof(double)), 0)
            << (*got)[k].score << " vs " << expected[k].score;
      }
    }
    // Another process writes: new edges and vectors, replaced and removed vectors, retirements,
    // tags changed.
    for (int w = 0; w < 10; ++w) {
      // An id is drawn before the switch on every write, including case 0, which appends a new
      // edge tagged t1 instead of using it. A draw of 4 falls to default and retags the edge to
      // t2.
      const int64_t id = ids[rng() % ids.size()];
      switch (rng() % 5) {
        case 0:
          ids.push_back(edge(sentence(), sentence(), "t1"));
          put_vector(*other, ids.back());
          break;
        case 1: put_vector(*other, id); break;
        case 2: exec(fmt::format("DELETE FROM edge_embeddings WHERE edge_id = {}", id)); break;
        case 3: retire(id); break;
        default: exec(fmt::format("UPDATE causal_edges SET task_tag = 't2' WHERE id = {}", id));
      }
    }
  }
}

// Makes 900 edges with five-element vectors: half are small integers so ties occur, the rest are
// normal samples. Kind 9 becomes all zeros, kind 8 gains a sixth element so its length differs
// from the query's, and kind 7 scales its first component by 1e30.
TEST_F(SemanticEdgesTest, FewHitsOfAManyEdgeStoreEqualReadingEveryRow) {
  // Stores many times the size of the request are searched from bounds, scoring exactly only
  // the edges that may be among the best: ties (small integer vectors), zero and other-length
  // vectors, tags and every kind of boost must give what reading every row gives.
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  const std::vector<std::string> names = {"Billing", "Postgres", "Redis", "Kafka"};
  const auto sentence = [&] {
    return fmt::format("we saw {} and {}", names[rng() % names.size()], rng() % 1000);
  };
  for (int i = 0; i < 900; ++i) {
    const std::optional<std::string> tag =
        rng() % 3 ? std::optional<std::string>(fmt::format("t{}", rng() % 2)) : std::nullopt;
    const int64_t id = edge(sentence(), sentence(), tag);
    std::vector<float> v(5);
    const auto kind = rng() % 10;
    for (auto& x : v) {
      x = kind < 5 ? static_cast<float>(static_cast<int>(rng() % 5) - 2) : normal(rng);
    }
    if (kind == 9) v.assign(5, 0.0f);
    if (kind == 8) v.push_back(1.0f);
    if (kind == 7) v[0] *= 1e30f;
    vector(id, v);
  }
  // The empty string stands for an unset variable. If the query's one name is its only term,
  // matches is 0 or 1 per edge, so -1 makes a matching edge's factor 0 and -0.5 makes it 0.5,
  // pushing boosted edges below unmatched ones.
  for (const char* boost : {"", "1", "0", "-0.5", "-1"}) {
    if (*boost) {
      ::setenv("TARNWICK_ENTITY_BOOST", boost, 1);
    } else {
      ::unsetenv("TARNWICK_ENTITY_BOOST");
    }
    for (int i = 0; i < 6; ++i) {
      std::vector<float> q(5);
      for (auto& x : q) {
        x = i % 2 ? static_cast<float>(static_cast<int>(rng() % 5) - 2) : normal(rng);
      }
      const std::string text = "what about " + names[rng() % names.size()];
      const std::optional<std::string> tag =
          i % 3 == 2 ? std::optional<std::string>("t1") : std::nullopt;
      // Every limit is far below 900 edges, so only a small share of the store comes back.
      for (size_t limit : {size_t{1}, size_t{7}, size_t{30}}) {
        const auto expected = reference_search(store(), q, text, tag, limit);
        std::optional<std::string_view> t;
        if (tag) t = *tag;
        auto got = semantic_edge_search(store(), q, text, t, limit);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        ASSERT_EQ(got->size(), expected.size()) << boost << "/" << i << "/" << limit;
        for (size_t k = 0; k < got->size(); ++k) {
          EXPECT_EQ((*got)[k].edge.id, expected[k].edge.id) << boost << "/" << i << " #" << k;
          EXPECT_EQ(std::memcmp(&(*got)[k].score, &expected[k].score, sizeof(double)), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::retrieval

#include "core/store/vector_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <map>
#include <random>

#include "core/store/fact_embeddings.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/vectors.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;
using V = std::vector<float>;

V as_vec(const CachedVector& v) { return V(v.values().begin(), v.values().end()); }

class VectorCacheTest : public StoreTest {
 protected:
  int64_t add_fact(const std::string& key) {
    exec("INSERT INTO agent_facts (key, value, created_at, updated_at) VALUES ('" + key +
         "', 'v', 1, 1)");
    return scalar("SELECT MAX(id) FROM agent_facts");
  }
  int64_t add_edge() {
    exec(
        "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES ('d1', 'a', 1), "
        "('o1', 'b', 1)");
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
        "VALUES ('d1', 'o1', 'caused', 1, 1)");
    return scalar("SELECT MAX(id) FROM causal_edges");
  }
  std::vector<int64_t> fact_ids() {
    auto set = VectorCache::of(store())->live_facts();
    EXPECT_TRUE(set.ok());
    std::vector<int64_t> out;
    for (const auto& f : **set) out.push_back(f->row.id);
    return out;
  }
  std::vector<int64_t> edge_ids() {
    auto set = VectorCache::of(store())->live_edges();
    EXPECT_TRUE(set.ok());
    std::vector<int64_t> out;
    for (const auto& e : **set) out.push_back(e->id);
    return out;
  }
};

TEST(ScoreVectors, MatchesCosineBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  auto random_vec = [&](size_t n) {
    V v(n);
    for (auto& x : v) x = dist(rng);
    return v;
  };
  const V query = random_vec(37);
  std::vector<CachedVector> stored;
  for (int i = 0; i < 11; ++i) stored.emplace_back(i, random_vec(37));
  stored.emplace_back(11, random_vec(5));  // another dimension
  stored.emplace_back(12, V(37, 0.0f));    // zero vector
  stored.emplace_back(13, random_vec(37));
  std::vector<const CachedVector*> ptrs;
  for (const auto& s : stored) ptrs.push_back(&s);
  std::vector<double> scores(ptrs.size());
  score_vectors(query, ptrs, scores);
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(scores[i], cosine_similarity(query, stored[i].values())) << i;
  }
  std::vector<double> empty_scores(ptrs.size(), 9.0);
  score_vectors({}, ptrs, empty_scores);
  for (double s : empty_scores) EXPECT_EQ(s, 0.0);
}

TEST(ScoreVectors, ThresholdScanKeepsExactlyTheVectorsAtOrAbove) {
  // Vectors near the query (so some land on either side of the threshold), far ones, NaN,
  // zero and other lengths, in several dimensions (a head of zero elements included).
  std::mt19937 rng(13);
  std::normal_distribution<float> dist;
  for (size_t dim : {1, 3, 4, 5, 16, 257}) {
    V query(dim);
    for (auto& x : query) x = dist(rng);
    std::vector<CachedVector> stored;
    for (int i = 0; i < 300; ++i) {
      V v = query;
      const float spread = static_cast<float>(i % 7) * 0.15f;
      for (auto& x : v) x += spread * dist(rng);
      if (i % 50 == 3) v[0] = NAN;
      if (i % 50 == 4) v.assign(dim, 0.0f);
      if (i % 50 == 5) v.push_back(1.0f);
      stored.emplace_back(i, v);
    }
    std::vector<const CachedVector*> ptrs;
    for (const auto& s : stored) ptrs.push_back(&s);
    std::vector<double> scores(ptrs.size());
    score_vectors(query, ptrs, scores);
    for (double threshold : {0.85, 0.99, 0.3}) {
      std::vector<std::pair<size_t, double>> expected;
      for (size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] >= threshold) expected.emplace_back(i, scores[i]);
      }
      EXPECT_EQ(vectors_at_least(query, ptrs, threshold), expected) << dim << " " << threshold;
      if (dim == 16 && threshold == 0.85) {
        EXPECT_GT(expected.size(), 10u);
        EXPECT_LT(expected.size(), 250u);
      }
    }
  }
  std::vector<const CachedVector*> none;
  EXPECT_TRUE(vectors_at_least(V{}, none, 0.85).empty());
}

TEST_F(VectorCacheTest, OwnWritesUpdateInPlace) {
  int64_t a = add_fact("a");
  int64_t b = add_fact("b");
  ASSERT_TRUE(upsert_fact_embedding(store(), a, "m", V{1, 0}).ok());
  auto before = VectorCache::of(store())->live_facts();
  ASSERT_TRUE(before.ok());
  ASSERT_EQ((*before)->size(), 1u);

  // The writer's own change is applied to the copies without reading the others again.
  ASSERT_TRUE(upsert_fact_embedding(store(), b, "m", V{0, 1}).ok());
  auto after = VectorCache::of(store())->live_facts();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ((*after)->size(), 2u);
  EXPECT_EQ((**after)[0].get(), (**before)[0].get());
  EXPECT_EQ(as_vec((**after)[1]->vector), (V{0, 1}));

  int64_t e1 = add_edge();
  int64_t e2 = add_edge();
  ASSERT_TRUE(upsert_edge_embedding(store(), e1, "m", V{1}).ok());
  EXPECT_EQ(edge_ids(), std::vector<int64_t>{e1});
  ASSERT_TRUE(upsert_edge_embedding(store(), e2, "m", V{2}).ok());
  EXPECT_EQ(edge_ids(), (std::vector<int64_t>{e1, e2}));
  auto retired = invalidate_edge(store(), e1);
  ASSERT_TRUE(retired.ok());
  EXPECT_TRUE(*retired);
  EXPECT_EQ(edge_ids(), std::vector<int64_t>{e2});

  // A commit elsewhere makes the cache read the log; what its own writes logged is not read
  // back (the entries stay the ones the writes made).
  auto own = VectorCache::of(store())->live_edges();
  ASSERT_TRUE(own.ok());
  exec("UPDATE causal_edges SET task_tag = 'x' WHERE id = " + std::to_string(e1));
  ASSERT_TRUE(upsert_fact_embedding(store(), a, "m", V{1, 1}).ok());
  auto later = VectorCache::of(store())->live_edges();
  ASSERT_TRUE(later.ok());
  ASSERT_EQ((*later)->size(), 1u);
  EXPECT_EQ((**later)[0].get(), (**own)[0].get());
  auto facts = VectorCache::of(store())->live_facts();
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ((**facts)[1].get(), (**after)[1].get());
  EXPECT_EQ(as_vec((**facts)[0]->vector), (V{1, 1}));
}

// The cache's own writes commit on the caller's pooled connection. A commit through any other
// connection would make the pooled one empty its page cache and memory map before its next
// statement, which on every decision costs more than the write itself.
TEST_F(VectorCacheTest, OwnWritesCommitOnThePooledConnection) {
  const int64_t a = add_fact("a");
  const int64_t e = add_edge();
  ASSERT_TRUE(fact_ids().empty());  // the copies are in use from here on
  ASSERT_TRUE(edge_ids().empty());
  const int64_t version = scalar("PRAGMA data_version");
  ASSERT_TRUE(upsert_fact_embedding(store(), a, "m", V{1}).ok());
  ASSERT_TRUE(upsert_edge_embedding(store(), e, "m", V{2}).ok());
  EXPECT_EQ(fact_ids(), std::vector<int64_t>{a});
  EXPECT_EQ(edge_ids(), std::vector<int64_t>{e});
  auto retired = invalidate_edge(store(), e);
  ASSERT_TRUE(retired.ok());
  EXPECT_TRUE(*retired);
  EXPECT_TRUE(edge_ids().empty());
  EXPECT_EQ(scalar("PRAGMA data_version"), version);
}

// The negative edges follow whatever decides them: a stored polarity, set or cleared by any
// writer (the outcome's text decides without one), new vectors and retirements.
TEST_F(VectorCacheTest, NegativeEdgesFollowPolarityChanges) {
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d', 'deploy', 1), "
       "('bad', 'it failed', 1), ('ok', 'it worked', 1)");
  const auto edge = [&](const std::string& to, const std::string& polarity) {
    exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
         "outcome_polarity) VALUES ('d', '" + to + "', 'caused', 1, 1, " + polarity + ")");
    const int64_t id = scalar("SELECT MAX(id) FROM causal_edges");
    EXPECT_TRUE(upsert_edge_embedding(store(), id, "m", V{1, 0}).ok());
    return id;
  };
  const auto negative = [&] {
    auto set = VectorCache::of(store())->live_negative_edges();
    EXPECT_TRUE(set.ok());
    std::vector<int64_t> out;
    for (const auto& e : **set) out.push_back(e->id);
    return out;
  };
  const int64_t a = edge("bad", "NULL");
  const int64_t b = edge("ok", "'negative'");
  const int64_t c = edge("bad", "'positive'");
  edge("ok", "NULL");
  EXPECT_EQ(negative(), (std::vector<int64_t>{a, b}));

  auto other = open_file(db_path());
  ASSERT_TRUE(other.ok());
  auto conn = checkout_connection(*other);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)
                  ->exec("UPDATE causal_edges SET outcome_polarity = 'negative' WHERE id = " +
                         std::to_string(c) +
                         "; UPDATE causal_edges SET outcome_polarity = NULL WHERE id = " +
                         std::to_string(b))
                  .ok());
  EXPECT_EQ(negative(), (std::vector<int64_t>{a, c}));
  auto retired = invalidate_edge(store(), a);
  ASSERT_TRUE(retired.ok());
  const int64_t e = edge("bad", "NULL");
  EXPECT_EQ(negative(), (std::vector<int64_t>{c, e}));
  EXPECT_EQ(edge_ids().size(), 4u);
}

TEST_F(VectorCacheTest, OtherWritersAreNoticed) {
  int64_t a = add_fact("a");
  int64_t b = add_fact("b");
  ASSERT_TRUE(upsert_fact_embedding(store(), a, "m", V{1}).ok());
  ASSERT_TRUE(upsert_fact_embedding(store(), b, "m", V{1}).ok());
  EXPECT_EQ(fact_ids(), (std::vector<int64_t>{a, b}));

  // A plain write on a pooled connection of this process.
  exec("UPDATE agent_facts SET valid_to = 9 WHERE id = " + std::to_string(a));
  EXPECT_EQ(fact_ids(), std::vector<int64_t>{b});

  // A second handle on the same file stands for another process.
  auto other = open_file(db_path());
  ASSERT_TRUE(other.ok());
  int64_t c = add_fact("c");
  ASSERT_TRUE(upsert_fact_embedding(*other, c, "m", V{1}).ok());
  exec("UPDATE agent_facts_embeddings SET vector = x'00000040' WHERE fact_id = " +
       std::to_string(b));
  auto set = VectorCache::of(store())->live_facts();
  ASSERT_TRUE(set.ok());
  ASSERT_EQ((*set)->size(), 2u);
  EXPECT_EQ(as_vec((**set)[0]->vector), V{2.0f});
  EXPECT_EQ((**set)[1]->row.id, c);

  // An edge retired by someone else leaves the edge copies too.
  int64_t e = add_edge();
  ASSERT_TRUE(upsert_edge_embedding(store(), e, "m", V{1}).ok());
  EXPECT_EQ(edge_ids(), std::vector<int64_t>{e});
  ASSERT_TRUE(invalidate_edge(*other, e).ok());
  EXPECT_TRUE(edge_ids().empty());
}

TEST(VectorCacheMemory, InMemoryStoreFollowsPooledWrites) {
  auto store = open_in_memory();
  ASSERT_TRUE(store.ok());
  auto conn = checkout_connection(*store);
  ASSERT_TRUE((*conn)
                  ->exec("INSERT INTO agent_facts (key, value, created_at, updated_at) VALUES "
                         "('k', 'v', 1, 1)")
                  .ok());
  ASSERT_TRUE(upsert_fact_embedding(*store, 1, "m", V{1}).ok());
  auto first = semantic_search_facts(*store, V{1}, std::nullopt, 5);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 1u);
  ASSERT_TRUE((*conn)->exec("UPDATE agent_facts SET valid_to = 2").ok());
  auto second = semantic_search_facts(*store, V{1}, std::nullopt, 5);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
}

TEST(VectorSetScan, AgreesWithScoringEachVector) {
  // Several blocks of edges whose vectors are mostly near the query (cosines on both sides of
  // the thresholds), with NaN, infinity, zero and other-length vectors, one block mostly of
  // another length; scans of the snapshot and of snapshots derived from it (appends,
  // replacements, removals, split blocks, packs reused) agree with scoring each vector alone.
  // A twin laid out for threshold scans only gets the same changes and gives the same answers.
  std::mt19937 rng(29);
  std::normal_distribution<float> dist;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (size_t dim : {1, 7, 64, 65, 200}) {
    V query(dim);
    for (auto& x : query) x = dist(rng);
    auto make = [&](int64_t id) {
      V v = query;
      const float spread = static_cast<float>(id % 9) * 0.12f;
      for (auto& x : v) x = (id % 11 == 0 ? -x : x) + spread * dist(rng);
      if (id % 5 == 1) {
        // The query on about a threshold² share of the elements, a sliver of its opposite on
        // the rest: the sign bound is then almost the cosine, so a cut a little too tight
        // drops vectors just at the threshold.
        const float keep = (id / 5) % 2 ? 0.7225f : 0.99f;
        for (size_t k = 0; k < dim; ++k) v[k] = unit(rng) < keep ? query[k] : -1e-6f * query[k];
      }
      if (id % 97 == 3) v[0] = NAN;
      if (id % 97 == 4) v[dim - 1] = INFINITY;
      if (id % 97 == 5) v.assign(dim, 0.0f);
      if (id % 97 == 6 || (id > 1100 && id < 1500)) v.push_back(0.5f);
      if (id % 97 == 7) v.clear();
      return std::make_shared<const CachedEdge>(id, v);
    };
    std::vector<std::shared_ptr<const CachedEdge>> start;
    // Sets large enough for their scans to be spread over threads (every cosine; at or above
    // a threshold).
    const int64_t count = dim == 7 ? 40000 : dim == 1 ? 270000 : 2500;
    for (int64_t id = 1; id <= count; ++id) start.push_back(make(id));
    auto set = std::make_shared<const EdgeVectorSet>(start);
    auto lean = std::make_shared<const EdgeVectorSet>(start, true);
    for (int round = 0; round < 6; ++round) {
      std::vector<const CachedVector*> ptrs;
      for (const auto& e : *set) ptrs.push_back(e.get());
      std::vector<double> expected(ptrs.size());
      score_vectors(query, ptrs, expected);
      for (const auto* scanned : {set.get(), lean.get()}) {
        const auto scores = scanned->score_all(query);
        ASSERT_EQ(scores.size(), expected.size());
        for (size_t i = 0; i < scores.size(); ++i) {
          if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(scores[i])) << dim << " " << i;
          } else {
            EXPECT_EQ(scores[i], expected[i]) << dim << " " << i;
          }
        }
      }
      std::vector<double> lo(lean->size()), hi(lean->size());
      EXPECT_FALSE(lean->cosine_bounds(query, lo, hi));
      for (double threshold : {0.85, 0.995, 0.2}) {
        std::vector<std::pair<size_t, double>> want;
        for (size_t i = 0; i < expected.size(); ++i) {
          if (expected[i] >= threshold) want.emplace_back(i, expected[i]);
        }
        // Each form of the sign filter the processor has, and none.
        for (ScanWidth width : {ScanWidth::kPlain, ScanWidth::kAvx2}) {
          limit_scan_width(width);
          EXPECT_EQ(set->at_least(query, threshold), want)
              << dim << " " << threshold << " " << static_cast<int>(width);
          EXPECT_EQ(lean->at_least(query, threshold), want)
              << dim << " " << threshold << " " << static_cast<int>(width) << " lean";
        }
        EXPECT_EQ(vectors_at_least(query, ptrs, threshold), want) << dim << " " << threshold;
        if (threshold == 0.85 && dim > 1) {
          EXPECT_GT(want.size(), 100u);
        }
      }
      std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>> changes;
      const int64_t last = (*set)[set->size() - 1]->id;
      for (int64_t id = 5 + round; id < last; id += 211) {
        changes.emplace_back(id, round % 2 ? nullptr : make(id + 7));
      }
      for (int64_t id = last + 1; id <= last + 300; ++id) changes.emplace_back(id, make(id));
      set = set->with(changes);
      lean = lean->with(changes);
    }
    EXPECT_TRUE(set->at_least(V{}, 0.5).empty());
    EXPECT_TRUE(set->at_least(V(dim, 0.0f), 0.5).empty());
    for (double s : set->score_all(V(dim + 3, 1.0f))) EXPECT_EQ(s, 0.0);
  }
}

TEST(VectorSetScan, CosineBoundsHoldEveryCosine) {
  // Each cosine of a full scan lies within its bounds, for vectors of every scale, zero and
  // other-length vectors, on snapshots derived from the first (reused layouts); bounds of
  // ordinary vectors are narrow; cosine_at gives the full scan's value bit for bit. A NaN or
  // infinity anywhere, in a vector or the query, refuses bounds.
  std::mt19937 rng(31);
  std::normal_distribution<float> dist;
  for (size_t dim : {1, 7, 64, 65, 256, 1536}) {
    V query(dim);
    for (auto& x : query) x = dist(rng);
    auto make = [&](int64_t id) {
      V v(dim);
      for (auto& x : v) x = dist(rng);
      if (id % 13 == 0) v = query;
      if (id % 13 == 1) {
        for (size_t k = 0; k < dim; ++k) v[k] = query[k] + 0.01f * dist(rng);
      }
      if (id % 13 == 2) {
        for (auto& x : v) x *= 1e-30f;
      }
      if (id % 13 == 3) {
        for (auto& x : v) x *= 1e30f;
      }
      if (id % 13 == 4) v[0] = 1e6f;  // one element far above the others
      if (id % 13 == 5) v.assign(dim, 0.0f);
      if (id % 13 == 6) v.push_back(1.0f);
      if (id % 13 == 7) {
        v.assign(dim, 0.0f);
        v[dim / 2] = -3.0f;
      }
      return std::make_shared<const CachedEdge>(id, v);
    };
    std::vector<std::shared_ptr<const CachedEdge>> start;
    for (int64_t id = 1; id <= 1500; ++id) start.push_back(make(id));
    auto set = std::make_shared<const EdgeVectorSet>(start);
    for (int round = 0; round < 3; ++round) {
      const auto scores = set->score_all(query);
      std::vector<double> lo(set->size()), hi(set->size());
      ASSERT_TRUE(set->cosine_bounds(query, lo, hi)) << dim;
      for (size_t i = 0; i < scores.size(); ++i) {
        EXPECT_LE(lo[i], scores[i]) << dim << " " << i;
        EXPECT_GE(hi[i], scores[i]) << dim << " " << i;
        if ((*set)[i]->id % 13 > 7 && dim >= 64) {
          EXPECT_LT(hi[i] - lo[i], 0.05) << dim << " " << i;
        }
        const double alone = set->cosine_at(i, query);
        EXPECT_EQ(std::memcmp(&alone, &scores[i], sizeof(double)), 0) << dim << " " << i;
      }
      // Appends and replacements: later snapshots reuse and extend the first one's layout.
      std::vector<std::pair<int64_t, EdgeVectorSet::Ptr>> changes;
      const int64_t top = (*set)[set->size() - 1]->id;
      changes.emplace_back(1 + round, make(1 + round));
      for (int64_t id = top + 1; id <= top + 40; ++id) changes.emplace_back(id, make(id));
      set = set->with(changes);
    }
    V bad = query;
    bad[0] = NAN;
    std::vector<double> lo(set->size() + 1), hi(set->size() + 1);
    EXPECT_FALSE(set->cosine_bounds(bad, lo, hi));
    const int64_t top = (*set)[set->size() - 1]->id;
    V nan_vector = query;
    nan_vector[dim - 1] = INFINITY;
    set = set->with({{top + 1, std::make_shared<const CachedEdge>(top + 1, nan_vector)}});
    EXPECT_FALSE(set->cosine_bounds(query, lo, hi));
  }
}

TEST(VectorSetModel, ChangesAgreeWithAnOrderedMap) {
  // Enough entries for several blocks, then batches of inserts, replacements and removals
  // (splitting and emptying blocks); the old snapshot never changes.
  std::mt19937 rng(3);
  std::map<int64_t, float> model;
  std::vector<std::shared_ptr<const CachedEdge>> start;
  for (int64_t id = 1; id <= 3000; id += 1 + static_cast<int64_t>(rng() % 2)) {
    model[id] = static_cast<float>(id);
    start.push_back(std::make_shared<const CachedEdge>(id, V{static_cast<float>(id)}));
  }
  auto set = std::make_shared<const VectorSet<CachedEdge>>(start);
  for (int round = 0; round < 40; ++round) {
    std::map<int64_t, std::shared_ptr<const CachedEdge>> batch;
    const int64_t centre = static_cast<int64_t>(rng() % 3500);
    for (int i = 0; i < 300; ++i) {
      const int64_t id = round % 5 == 0 ? centre + i : static_cast<int64_t>(rng() % 4000);
      const bool remove = rng() % 3 == 0;
      const float value = static_cast<float>(round * 10000 + i);
      batch[id] = remove ? nullptr : std::make_shared<const CachedEdge>(id, V{value});
    }
    std::vector<std::pair<int64_t, std::shared_ptr<const CachedEdge>>> changes(batch.begin(),
                                                                                 batch.end());
    const auto before = set;
    const size_t before_size = before->size();
    set = set->with(changes);
    for (const auto& [id, entry] : batch) {
      if (entry) {
        model[id] = entry->values()[0];
      } else {
        model.erase(id);
      }
    }
    ASSERT_EQ(set->size(), model.size()) << round;
    for (int64_t id = -1; id <= 4001; ++id) {
      ASSERT_EQ(set->contains(id), model.count(id) == 1) << round << " " << id;
    }
    auto it = model.begin();
    size_t pos = 0;
    for (const auto& e : *set) {
      ASSERT_EQ(e->id, it->first) << round;
      ASSERT_EQ(e->values()[0], it->second) << round;
      ASSERT_EQ((*set)[pos++].get(), e.get()) << round;
      ++it;
    }
    EXPECT_EQ((*set)[pos], nullptr);
    EXPECT_EQ(before->size(), before_size);
  }
}

TEST_F(VectorCacheTest, ForeignWritesPatchTheCopiesInPlace) {
  int64_t e1 = add_edge();
  int64_t e2 = add_edge();
  int64_t e3 = add_edge();
  for (int64_t e : {e1, e2, e3}) {
    ASSERT_TRUE(upsert_edge_embedding(store(), e, "m", V{static_cast<float>(e)}).ok());
  }
  auto before = VectorCache::of(store())->live_edges();
  ASSERT_TRUE(before.ok());
  ASSERT_EQ((*before)->size(), 3u);

  // Another handle stands for another process: it replaces one vector and tags another edge;
  // an access-count bump changes nothing the copies hold.
  auto other = open_file(db_path());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(upsert_edge_embedding(*other, e2, "m", V{5}).ok());
  exec("UPDATE causal_edges SET task_tag = 'x' WHERE id = " + std::to_string(e1));
  exec("UPDATE causal_edges SET access_count = access_count + 1");
  auto after = VectorCache::of(store())->live_edges();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ((*after)->size(), 3u);
  EXPECT_EQ((**after)[0]->task_tag, std::optional<std::string>("x"));
  EXPECT_EQ(as_vec(*(**after)[1]), V{5});
  // The untouched edge keeps its entry: only the logged rows were read again.
  EXPECT_EQ((**after)[2].get(), (**before)[2].get());
}

// Writers keep the change log bounded even when no cache reads it any more; a cache that falls
// behind the cut loads its copies again and still sees every write.
TEST_F(VectorCacheTest, WritersKeepTheLogBounded) {
  const int64_t first = add_fact("first");
  ASSERT_EQ(fact_ids(), std::vector<int64_t>{});  // installs the log; no vector yet
  ASSERT_TRUE(upsert_fact_embedding(store(), first, "m", V{1, 0}).ok());
  ASSERT_EQ(fact_ids(), std::vector<int64_t>{first});
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210000) "
       "INSERT INTO vector_cache_log (kind, id) SELECT 0, -1 FROM n");
  EXPECT_LE(scalar("SELECT COUNT(*) FROM vector_cache_log"), 200000 + 4096);
  EXPECT_GT(scalar("SELECT value FROM vector_cache_meta WHERE name = 'pruned'"), 1);
  const int64_t second = add_fact("second");
  ASSERT_TRUE(upsert_fact_embedding(store(), second, "m", V{0, 1}).ok());
  EXPECT_EQ(fact_ids(), (std::vector<int64_t>{first, second}));
}

TEST_F(VectorCacheTest, ASchemaChangeThatDropsTheLogTriggersIsNoticed) {
  int64_t e1 = add_edge();
  int64_t e2 = add_edge();
  ASSERT_TRUE(upsert_edge_embedding(store(), e1, "m", V{1}).ok());
  EXPECT_EQ(edge_ids(), std::vector<int64_t>{e1});
  // Another process drops a trigger (as rebuilding a table does), then writes a vector that is
  // therefore not logged: the copies must be loaded again, and the trigger comes back.
  auto other = open_file(db_path());
  ASSERT_TRUE(other.ok());
  auto conn = checkout_connection(*other);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->exec("DROP TRIGGER vector_cache_edge_vector_insert").ok());
  ASSERT_TRUE(upsert_edge_embedding(*other, e2, "m", V{2}).ok());
  EXPECT_EQ(edge_ids(), (std::vector<int64_t>{e1, e2}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                   "'vector_cache_edge_vector_insert'"),
            1);
}

TEST_F(VectorCacheTest, ChunkCopiesFollowEveryWriter) {
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('b', 'x', 1), ('a', 'y', 1), "
       "('c', 'z', 1)");
  exec("INSERT INTO chunk_embeddings (chunk_id, model, vector, created_at) VALUES "
       "('b', 'm', x'0000803f', 1), ('a', 'm', x'00000040', 1), ('c', 'm', x'000080', 1)");
  const auto copies = [&] {
    auto set = VectorCache::of(store())->chunks();
    EXPECT_TRUE(set.ok());
    std::vector<std::pair<std::string, V>> out;
    for (const auto& c : **set) out.emplace_back(c->id, as_vec(c->vector));
    return out;
  };
  using Copies = std::vector<std::pair<std::string, V>>;
  // Ascending by id; the blob of bad length is left out.
  EXPECT_EQ(copies(), (Copies{{"a", V{2}}, {"b", V{1}}}));
  auto other = open_file(db_path());
  ASSERT_TRUE(other.ok());
  auto conn = checkout_connection(*other);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)
                  ->exec("UPDATE chunk_embeddings SET vector = x'00004040' WHERE chunk_id = 'c'; "
                         "DELETE FROM chunk_embeddings WHERE chunk_id = 'a'; "
                         "INSERT INTO chunks (id, text, created_at) VALUES ('d', 'w', 1); "
                         "INSERT INTO chunk_embeddings (chunk_id, model, vector, created_at) "
                         "VALUES ('d', 'm', x'00008040', 1)")
                  .ok());
  EXPECT_EQ(copies(), (Copies{{"b", V{1}}, {"c", V{3}}, {"d", V{4}}}));
}

}  // namespace
}  // namespace tarnwick::store

#include "core/retrieval/hybrid.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "core/embed/shared.hpp"
#include "core/observability/metrics.hpp"
#include "core/ops/unified_recall.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "tests/core/retrieval/recall_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::retrieval {
namespace {

// 2025-10-09 12:00:00 UTC.
constexpr int64_t kNow = 1'760'011'200;
constexpr int64_t kDay = 86400;
constexpr int64_t kYesterday = kNow - 12 * 3600 - kDay;  // 2025-10-08 00:00

class HybridTest : public recall_testing::RecallStoreTest {
 protected:
  void SetUp() override {
    RecallStoreTest::SetUp();
    testing_support::clear_model_env();
    embed::reset_shared_state_for_testing();
  }
  std::shared_ptr<memory::Memory> built() {
    auto m = std::make_shared<memory::Memory>(store(), "core");
    memory::ensure_graph_built(*m);
    EXPECT_TRUE(memory::graph_is_built(*m));
    return m;
  }
  uint64_t seeds_counter(const std::string& source) {
    const auto data = observability::metrics_registry().snapshot();
    auto it = data.recall_seeds.find(source);
    return it == data.recall_seeds.end() ? 0 : it->second;
  }
  clock::ScopedFakeClock clock_{kNow};
};

TEST_F(HybridTest, SeedsSpreadToEdgesAndATimeWindowPutsItsEdgesFirst) {
  const int64_t morning = edge("deploy alpha", "alpha ok", std::nullopt, 0.5, 0, kYesterday + 10 * 3600);
  const int64_t older = edge("deploy beta", "beta ok", std::nullopt, 0.9, 0, kYesterday - kDay);
  const int64_t evening = edge("deploy gamma", "gamma ok", std::nullopt, 0.5, 0, kYesterday + 20 * 3600);
  auto m = built();
  const uint64_t bm25_before = seeds_counter("bm25");
  const uint64_t semantic_before = seeds_counter("semantic");

  auto result = hybrid_search(*m, "deploy yesterday", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->edges.size(), 3u);
  EXPECT_EQ(result->edges[0].edge.id, evening);
  EXPECT_EQ(result->edges[1].edge.id, morning);
  EXPECT_EQ(result->edges[2].edge.id, older);
  ASSERT_EQ(result->seeds.size(), 3u);
  for (const auto& s : result->seeds) EXPECT_EQ(s.source, "bm25");
  EXPECT_EQ(seeds_counter("bm25"), bm25_before + 3);
  EXPECT_EQ(seeds_counter("semantic"), semantic_before);  // no embedding service
  for (const auto& item : result->edges) EXPECT_LE(item.reach.hop, result->max_hop);
  EXPECT_GE(result->activated_nodes, 3u);

  // The same through unified recall: ranks follow the items, labels come from their reach.
  const auto trace = ops::unified_recall(*m, "deploy yesterday", std::nullopt, std::nullopt, 5);
  EXPECT_EQ(trace.mode, "spread");
  ASSERT_EQ(trace.edges.size(), 3u);
  EXPECT_EQ(trace.edges[0].first, 1u);
  EXPECT_EQ(trace.hop_counts.size(), static_cast<size_t>(trace.max_hop) + 1);
  EXPECT_EQ(trace.provenance.at(fmt::format("causal:{}", evening)).rfind("[", 0), 0u);

  EXPECT_FALSE(hybrid_search(*m, "deploy", std::nullopt, std::nullopt, 0).has_value());
}

TEST_F(HybridTest, DeclinesWithoutAGraphEvenWhenSeedsWereFound) {
  edge("deploy alpha", "alpha ok");
  auto m = std::make_shared<memory::Memory>(store(), "core");
  {
    std::lock_guard lock(m->graph_mu);
    m->graph.state = memory::GraphState::kFailed;
  }
  const uint64_t before = seeds_counter("bm25");
  EXPECT_FALSE(hybrid_search(*m, "deploy", std::nullopt, std::nullopt, 5).has_value());
  EXPECT_EQ(seeds_counter("bm25"), before + 1);
  // A query of stop words still updates the counter, by zero.
  EXPECT_FALSE(hybrid_search(*m, "the of", std::nullopt, std::nullopt, 5).has_value());
  EXPECT_EQ(seeds_counter("bm25"), before + 1);
}

TEST_F(HybridTest, SeedMissingFromTheGraphTriggersARebuild) {
  edge("deploy alpha", "alpha ok");
  auto m = built();
  // Written behind the Memory's back on the same handle: only a rebuild brings it in.
  const int64_t late = edge("deploy omega", "omega ok");
  auto result = hybrid_search(*m, "omega", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->edges.empty());
  EXPECT_EQ(result->edges[0].edge.id, late);
}

// Grouping every posting of the tokens by chunk: what the overlap seeds must equal.
std::vector<std::string> grouped_overlap(store::CausalStore& store,
                                         const std::vector<std::string>& tokens,
                                         std::optional<std::string> scope, int64_t limit) {
  auto conn = store::checkout_connection(store);
  EXPECT_TRUE(conn.ok());
  std::string marks;
  for (size_t i = 0; i < tokens.size(); ++i) marks += i ? ",?" : "?";
  std::string sql = fmt::format(
      "SELECT b.chunk_id, COUNT(DISTINCT b.token) AS overlap FROM bm25_index b "
      "LEFT JOIN agent_facts af ON b.chunk_id LIKE 'fact:%' "
      "AND af.id = CAST(substr(b.chunk_id, 6) AS INTEGER) "
      "WHERE b.token IN ({}) AND (af.id IS NULL OR af.valid_to IS NULL)",
      marks);
  if (scope) sql += " AND (af.id IS NULL OR af.scope = ?)";
  sql += " GROUP BY b.chunk_id ORDER BY overlap DESC, b.chunk_id LIMIT ?";
  auto stmt = (*conn)->prepare_uncached(sql);
  EXPECT_TRUE(stmt.ok());
  int p = 1;
  for (const auto& t : tokens) stmt->bind(p++, t);
  if (scope) stmt->bind(p++, *scope);
  stmt->bind(p, limit);
  std::vector<std::string> ids;
  while (*stmt->step()) ids.emplace_back(stmt->text_view_at(0));
  return ids;
}

TEST_F(HybridTest, TokenOverlapSeedsEqualGroupingEveryPosting) {
  // Token lists from dense to sparse, so counts tie a lot and the top needs seeks past misses;
  // chunk ids that look like facts: live, retired, of several scopes, missing, upper-case,
  // non-numeric, padded.
  const std::vector<std::pair<std::string, double>> vocab = {
      {"alpha", 0.6}, {"beta", 0.3}, {"gamma", 0.1}, {"delta", 0.03}, {"omega", 0.01}};
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) ids.push_back(fmt::format("c{:03}", i));
  for (int i = 1; i <= 40; ++i) ids.push_back(fmt::format("fact:{}", i));
  for (const char* odd : {"FACT:2", "Fact:5", "fact:abc", "fact:07", "fact: 9", "fact:3x",
                          "fact:999", "fact:", "facts", "fact;1", "fac", "d\xc3\xa9j\xc3\xa0"}) {
    ids.emplace_back(odd);
  }
  {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto tx = store::Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    const char* scopes[] = {"user", "session", "agent"};
    auto fact = (*conn)->prepare(
        "INSERT INTO agent_facts (id, key, value, scope, source, confidence, created_at, "
        "updated_at, valid_to) VALUES (?1, 'k', ?2, ?3, 'agent', 0.5, 0, 0, ?4)");
    ASSERT_TRUE(fact.ok());
    for (int i = 1; i <= 40; ++i) {
      (*fact)->reset();
      (*fact)->bind(1, i).bind(2, fmt::format("v{}", i)).bind(3, scopes[i % 3]);
      if (i % 5 == 0) {
        (*fact)->bind(4, 7);
      } else {
        (*fact)->bind_null(4);
      }
      ASSERT_TRUE((*fact)->run().ok());
    }
    auto post = (*conn)->prepare("INSERT INTO bm25_index (token, chunk_id) VALUES (?1, ?2)");
    ASSERT_TRUE(post.ok());
    std::mt19937 rng(7);
    for (const auto& [token, density] : vocab) {
      for (const auto& id : ids) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= density) continue;
        (*post)->reset();
        (*post)->bind(1, token).bind(2, id);
        ASSERT_TRUE((*post)->run().ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  std::vector<std::vector<std::string>> queries = {{"unknown"}, {"alpha", "alpha"},
                                                   {"omega", "unknown", "omega"}};
  for (unsigned mask = 1; mask < 32; ++mask) {
    std::vector<std::string> q;
    for (unsigned b = 0; b < 5; ++b) {
      if (mask & (1u << b)) q.push_back(vocab[b].first);
    }
    queries.push_back(q);
  }
  size_t compared = 0;
  for (const auto& q : queries) {
    for (const std::optional<std::string>& scope :
         {std::optional<std::string>(), std::optional<std::string>("user"),
          std::optional<std::string>("session")}) {
      for (size_t limit : {size_t{1}, size_t{5}, size_t{16}, size_t{100}}) {
        const auto expected = grouped_overlap(store(), q, scope, static_cast<int64_t>(limit));
        auto got = token_overlap_seeds(store(), q, scope, limit);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, expected) << fmt::format("{} scope {} limit {}", fmt::join(q, " "),
                                                 scope.value_or("-"), limit);
        compared += expected.size();
      }
    }
  }
  EXPECT_GT(compared, 1000u);
}

TEST_F(HybridTest, TokenOverlapSeedsOfLongQueriesEqualGroupingEveryPosting) {
  // Many token lists at once, long enough to be read in several pages, and queries of hundreds
  // of tokens with repeats, unknown and non-ASCII tokens: the top is decided among many lists.
  std::vector<std::string> vocab;
  for (int i = 0; i < 70; ++i) vocab.push_back(fmt::format("w{}", i));
  for (const char* odd : {"超时", "部署", "d\xc3\xa9j\xc3\xa0", "\xf0\x9f\x9a\x80"}) {
    vocab.emplace_back(odd);
  }
  std::mt19937 rng(11);
  {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto tx = store::Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    auto fact = (*conn)->prepare(
        "INSERT INTO agent_facts (id, key, value, scope, source, confidence, created_at, "
        "updated_at, valid_to) VALUES (?1, 'k', 'v' || ?1, ?2, 'agent', 0.5, 0, 0, ?3)");
    ASSERT_TRUE(fact.ok());
    for (int i = 1; i <= 60; ++i) {
      (*fact)->reset();
      (*fact)->bind(1, i).bind(2, i % 2 ? "user" : "agent");
      if (i % 4 == 0) {
        (*fact)->bind(3, 7);
      } else {
        (*fact)->bind_null(3);
      }
      ASSERT_TRUE((*fact)->run().ok());
    }
    auto post = (*conn)->prepare("INSERT INTO bm25_index (token, chunk_id) VALUES (?1, ?2)");
    ASSERT_TRUE(post.ok());
    for (size_t t = 0; t < vocab.size(); ++t) {
      // Densities from about one chunk in two down to a handful of chunks in all.
      const double density = 0.5 / static_cast<double>(1 + t % 25);
      for (int c = 0; c < 900; ++c) {
        const std::string id = c < 60 ? fmt::format("fact:{}", c + 1) : fmt::format("c{}", c);
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= density) continue;
        (*post)->reset();
        (*post)->bind(1, vocab[t]).bind(2, id);
        ASSERT_TRUE((*post)->run().ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  for (size_t len : {3, 20, 80, 300, 700}) {
    std::vector<std::string> q;
    for (size_t i = 0; i < len; ++i) {
      q.push_back(rng() % 9 == 0 ? fmt::format("absent{}", rng() % 5)
                                 : vocab[rng() % vocab.size()]);
    }
    for (const std::optional<std::string>& scope :
         {std::optional<std::string>(), std::optional<std::string>("user")}) {
      for (size_t limit : {size_t{1}, size_t{16}, size_t{200}}) {
        const auto expected = grouped_overlap(store(), q, scope, static_cast<int64_t>(limit));
        auto got = token_overlap_seeds(store(), q, scope, limit);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, expected) << fmt::format("length {} scope {} limit {}", len,
                                                 scope.value_or("-"), limit);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::retrieval

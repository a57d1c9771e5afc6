#include "core/retrieval/hybrid.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/embed/shared.hpp"
#include "core/observability/metrics.hpp"
#include "core/ops/unified_recall.hpp"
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

}  // namespace
}  // namespace tarnwick::retrieval

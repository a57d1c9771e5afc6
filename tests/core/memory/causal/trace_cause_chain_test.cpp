/*
 * Tests trace_cause_chain, which walks backward from an outcome matching the query through edges
 * that lead into each earlier node. It renders every chain hop by hop, with a chain confidence
 * equal to the product of its edge confidences. The fixture links d1 to o1 (0.9), d2 to o2 (0.8)
 * and o1 to d2 (1.0), so "crashed" starts from o2.
 */
#include <gtest/gtest.h>

#include "core/memory/causal.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::memory {
namespace {

using causal_testing::CausalTest;

class TraceCauseChainTest : public CausalTest {
 protected:
  void SetUp() override {
    CausalTest::SetUp();
    decision("1", "skip tests", "build failed", {.confidence = 0.9});
    decision("2", "hotfix parser", "parser crashed", {.confidence = 0.8});
    edge({.from = "o1", .to = "d2", .confidence = 1.0});
  }
};

TEST_F(TraceCauseChainTest, RendersChainsHopByHop) {
  // Chain 2 is 0.8 × 1.0 = 80%. Chain 1 adds the 0.9 hop, so 0.8 × 1.0 × 0.9 = 72%. Hop 1 is
  // always the edge into the matched outcome.
  EXPECT_EQ(trace_cause_chain(mem(), "crashed"),
            "Found 2 causal chain(s) (showing 2, max_depth=3, min_conf=0.5):\n\n"
            "Chain 1 (chain confidence: 72%):\n"
            "  hop 1: \"hotfix parser\"\n"
            "         →(caused)→ \"parser crashed\"\n"
            "         edge confidence: 80%\n"
            "  hop 2: \"build failed\"\n"
            "         →(caused)→ \"hotfix parser\"\n"
            "         edge confidence: 100%\n"
            "  hop 3: \"skip tests\"\n"
            "         →(caused)→ \"build failed\"\n"
            "         edge confidence: 90%\n"
            "\n"
            "Chain 2 (chain confidence: 80%):\n"
            "  hop 1: \"hotfix parser\"\n"
            "         →(caused)→ \"parser crashed\"\n"
            "         edge confidence: 80%\n"
            "  hop 2: \"build failed\"\n"
            "         →(caused)→ \"hotfix parser\"\n"
            "         edge confidence: 100%\n"
            "\n");
}

// Depth 1 allows no multi-hop chain. Floor 1.0 keeps only the o1 to d2 edge, which does not reach
// o2. Floor 7.0 removes every edge. Depth 99 with floor -3 is shown as max_depth=10 and
// min_conf=0.
TEST_F(TraceCauseChainTest, HeaderShowsTheArgumentsUsed) {
  struct Case {
    std::optional<uint64_t> depth;
    std::optional<double> floor;
    std::optional<uint64_t> limit;
    std::string header;
  } cases[] = {
      {1, 0.15, 1,
       "📭 No multi-hop causal chains found. Try widening max_depth or lowering "
       "min_confidence."},
      {2, 1.0, 5,
       "📭 No multi-hop causal chains found. Try widening max_depth or lowering "
       "min_confidence."},
      {3, 0.15, 0, "Found 2 causal chain(s) (showing 0, max_depth=3, min_conf=0.15):\n\n"},
      {99, 7.0, 0,
       "📭 No multi-hop causal chains found. Try widening max_depth or lowering "
       "min_confidence."},
      {99, -3.0, 1, "Found 2 causal chain(s) (showing 1, max_depth=10, min_conf=0):\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto text = trace_cause_chain(mem(), "crashed", c.depth, c.floor, c.limit);
    EXPECT_EQ(text.substr(0, c.header.size()), c.header);
    // With limit 0 the count still says 2 found, but nothing follows the header.
    if (c.limit == 0u) {
      EXPECT_EQ(text, c.header);
    }
  }
}

TEST_F(TraceCauseChainTest, StoreFailureIsAnAnswer) {
  // Dropping edge_embeddings and renaming causal_edges makes the store fail, and the failure
  // returns as a prefixed message.
  exec("DROP TABLE IF EXISTS edge_embeddings; ALTER TABLE causal_edges RENAME TO gone;");
  const auto text = trace_cause_chain(mem(), "crashed");
  EXPECT_EQ(text.rfind("❌ Chain trace failed: ", 0), 0u) << text;
}

}  // namespace
}  // namespace tarnwick::memory

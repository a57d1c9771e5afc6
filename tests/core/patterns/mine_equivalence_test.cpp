// The miner against its earlier pair scan on random stores: same report, same meta edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/patterns/mine.hpp"
#include "tests/core/consolidate/seed.hpp"
#include "tests/core/patterns/mine_reference.hpp"

namespace tarnwick::patterns {
namespace {

using consolidate::testing::EdgeSpec;

class MineEquivalenceTest : public consolidate::testing::SeededStore {
 protected:
  // Decisions from a small vocabulary with a few words past the neighbour cut-off, repeats,
  // texts inside other texts, tool words, short texts, facts, mixed tags and outcomes.
  void seed_random(uint64_t seed) {
    static const char* const kHot[] = {"deploy", "Service", "config", "rollback"};
    static const char* const kOutcomes[] = {"build failed", "tests passed", "done",
                                            "crash after upgrade", "deployed fine"};
    std::mt19937_64 rng(seed);
    std::vector<std::string> texts;
    const size_t n = 350 + rng() % 250;
    for (size_t i = 0; i < n; ++i) {
      std::string text;
      const uint64_t shape = rng() % 20;
      if (i > 0 && shape == 0) {
        text = texts[rng() % texts.size()];  // the same decision again
      } else if (i > 0 && shape == 1) {
        const std::string& earlier = texts[rng() % texts.size()];
        text = earlier.substr(0, earlier.rfind(' ') == std::string::npos ? earlier.size()
                                                                        : earlier.rfind(' '));
      } else if (i > 0 && shape == 2) {
        text = texts[rng() % texts.size()] + " zx" + std::to_string(rng() % 5);
      } else if (i > 0 && shape == 3) {
        // Inside an earlier text, cut in the middle of its first and last words.
        const std::string& earlier = texts[rng() % texts.size()];
        text = earlier.size() > 4 ? earlier.substr(1, earlier.size() - 2) : earlier;
      } else if (i > 0 && shape == 4) {
        // An earlier text inside a longer one, joined by punctuation and other scripts.
        static const char* const kJoin[] = {", ", "-", " naïve ", " 日本語 ", "; "};
        text = "Zw" + std::to_string(rng() % 9) + kJoin[rng() % 5] + texts[rng() % texts.size()] +
               kJoin[rng() % 5] + "zq";
      } else {
        const size_t words = 1 + rng() % 7;
        for (size_t w = 0; w < words; ++w) {
          if (w) text += rng() % 4 ? " " : "  ";
          const uint64_t pick = rng() % 12;
          if (pick < 4) {
            text += kHot[pick];
          } else if (pick == 4) {
            text += "Write";
          } else {
            // The smaller of two draws: counts spread from past the cut-off down to a few.
            const uint64_t vocabulary = 16 + seed * 4;
            text += "zw" + std::to_string(std::min(rng() % vocabulary, rng() % vocabulary));
          }
        }
      }
      texts.push_back(text);
      EdgeSpec e{text, kOutcomes[rng() % 5]};
      if (rng() % 4) e.tag = "tag" + std::to_string(rng() % 3);
      e.event_time = 1000 + static_cast<int64_t>(rng() % 500);
      edge(e);
    }
    for (size_t f = 0; f < n / 10; ++f) {
      fact("zw" + std::to_string(rng() % 10) + " k" + std::to_string(f), texts[rng() % texts.size()]);
    }
  }

  using Meta = std::tuple<std::string, std::string, std::string, std::string, double,
                          std::string, int64_t, int64_t>;
  // The meta edges written, then cleared for the next run.
  std::vector<Meta> take_metas() {
    std::vector<Meta> out;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "SELECT from_id, to_id, relation, pattern, confidence, COALESCE(strata, ''), confounded, "
        "simpson FROM meta_causal_edges ORDER BY id");
    while (*stmt->step()) {
      out.emplace_back(std::string(stmt->text_view_at(0)), std::string(stmt->text_view_at(1)),
                       std::string(stmt->text_view_at(2)), std::string(stmt->text_view_at(3)),
                       stmt->double_at(4), std::string(stmt->text_view_at(5)),
                       stmt->int64_at(6), stmt->int64_at(7));
    }
    EXPECT_TRUE((*conn)->exec("DELETE FROM meta_causal_edges").ok());
    return out;
  }
};

TEST_F(MineEquivalenceTest, SameReportAndMetaEdgesAsThePairScanBefore) {
  for (uint64_t seed : {1, 2, 3}) {
    ASSERT_NO_FATAL_FAILURE(seed_random(seed));
    // threshold, min tokens, per node, total
    for (const auto& [threshold, min_tokens, per_node, total] :
         {std::tuple{0.65, 4, 5, 1000}, std::tuple{0.4, 2, 2, 40}, std::tuple{0.9, 6, 5, 1000},
          std::tuple{0.0, 1, 3, 100}, std::tuple{0.65, 0, 5, 1000}, std::tuple{1.0, 3, 5, 1000},
          std::tuple{1.5, 4, 5, 1000}, std::tuple{std::nan(""), 4, 5, 1000}}) {
      const MineParams params{store(), threshold, static_cast<uint64_t>(min_tokens),
                              static_cast<uint64_t>(per_node), static_cast<uint64_t>(total)};
      const std::string label = "seed " + std::to_string(seed) + ", threshold " +
                                std::to_string(threshold);
      auto before = reference::mine_patterns(params, true);
      ASSERT_TRUE(before.ok()) << before.error().to_string();
      const std::vector<Meta> metas_before = take_metas();
      auto now = mine_patterns(params, true);
      ASSERT_TRUE(now.ok()) << now.error().to_string();
      EXPECT_EQ(to_string(*now), to_string(*before)) << label;
      EXPECT_EQ(take_metas(), metas_before) << label;
      if (threshold <= 1.0) {
        EXPECT_GT(before->skipped_self + before->similar_to + before->repeated, 0u) << label;
      }
    }
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE((*conn)->exec("DELETE FROM causal_edges; DELETE FROM agent_facts").ok());
  }
}

}  // namespace
}  // namespace tarnwick::patterns

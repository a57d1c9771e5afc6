/*
 * Checks reciprocal_rank_fusion. Each occurrence of a key at 1-based rank r in any list adds 1/(60
 * + r) to that key's score, including repeats within one list. The result is sorted by total score
 * from highest to lowest, and equal scores keep the order in which keys first appeared.
 */
#include "core/ops/rrf.hpp"

#include <gtest/gtest.h>

namespace tarnwick::ops {
namespace {

using Lists = std::vector<std::vector<std::string>>;
using Fused = std::vector<std::pair<std::string, double>>;

TEST(ReciprocalRankFusion, OrdersByFusedScoreWithFirstSeenTieBreak) {
  struct Case {
    const char* name;
    Lists lists;
    Fused want;
  };
  // Worked case from the last entry: "both" scores 1/62 + 1/61 ≈ 0.032522 and "solo" scores 1/61 +
  // 1/64 ≈ 0.032018. So two appearances near the top beat a first place plus a fourth place.
  const Case cases[] = {
      {"no lists", {}, {}},
      {"only empty lists", {{}, {}}, {}},
      {"one list keeps its order",
       {{"a", "b", "c"}},
       {{"a", 1.0 / 61}, {"b", 1.0 / 62}, {"c", 1.0 / 63}}},
      {"shared key rises",
       {{"x", "y"}, {"y", "z"}},
       {{"y", 1.0 / 62 + 1.0 / 61}, {"x", 1.0 / 61}, {"z", 1.0 / 62}}},
      {"equal scores keep list order", {{"p"}, {"q"}}, {{"p", 1.0 / 61}, {"q", 1.0 / 61}}},
      {"repeat inside one list adds up", {{"a", "a"}}, {{"a", 1.0 / 61 + 1.0 / 62}}},
      {"case matters and empty key is a key",
       {{"Key", "key", ""}},
       {{"Key", 1.0 / 61}, {"key", 1.0 / 62}, {"", 1.0 / 63}}},
      {"first in two lists beats first in one",
       {{"solo", "both"}, {"both"}, {"late", "x", "y", "solo"}},
       {{"both", 1.0 / 62 + 1.0 / 61}, {"solo", 1.0 / 61 + 1.0 / 64}, {"late", 1.0 / 61},
        {"x", 1.0 / 62}, {"y", 1.0 / 63}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fused got = reciprocal_rank_fusion(c.lists);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << "at " << i;
      // EXPECT_DOUBLE_EQ allows a few ulps, because the code may add the same fractions in a
      // different order.
      EXPECT_DOUBLE_EQ(got[i].second, c.want[i].second) << "at " << i;
    }
  }
}

// Many keys with equal scores: the order of first appearance must survive a large stable sort.
TEST(ReciprocalRankFusion, LargeTieSetStaysStable) {
  Lists lists;
  // 200 one-item lists give every key 1/61. The extra list gives k150 a second 1/61, so it alone
  // moves to the front.
  for (int i = 0; i < 200; ++i) lists.push_back({"k" + std::to_string(i)});
  lists.push_back({"k150"});
  const Fused got = reciprocal_rank_fusion(lists);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got[0].first, "k150");
  for (size_t i = 1; i < got.size(); ++i) {
    // After k150, positions 1 to 150 hold k0 to k149, and from position 151 on the index equals
    // the key number, since k150 has been taken out.
    const int want = static_cast<int>(i) - 1 < 150 ? static_cast<int>(i) - 1 : static_cast<int>(i);
    EXPECT_EQ(got[i].first, "k" + std::to_string(want));
  }
}

}  // namespace
}  // namespace tarnwick::ops

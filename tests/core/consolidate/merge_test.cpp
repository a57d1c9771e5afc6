/*
 * Checks the duplicate-merge stage against a ranking rebuilt in the test. Random causal edges with
 * deliberate ties are seeded and the valid-edge listing is read back. Within each from/to/relation
 * group, every edge but the best is expected to be retired. A dry run must report the same count
 * and write nothing. The real run must set valid_to to kNow on exactly those ids and leave alone
 * an edge whose target chunk is missing.
 */
#include "core/consolidate/stages/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/edges.hpp"
#include "tests/core/consolidate/seed.hpp"

namespace tarnwick::consolidate::stages {
namespace {

using testing::EdgeSpec;

// Retirement time handed to the stage; retired_now finds this run's retirements by it, apart from
// edges seeded with valid_to 1.
constexpr int64_t kNow = 5'000'000;

// The ids to retire, ranked over the full edge listing.
std::set<int64_t> retired_from_listing(const std::vector<store::EdgeRow>& edges) {
  std::vector<const store::EdgeRow*> order;
  for (const auto& e : edges) order.push_back(&e);
  // Negating confidence, event_time and id puts the best edge first in its group. Confidences 0.75
  // and 0.5 become -0.75 < -0.5, so 0.75 leads; on equal confidence the later time leads, then the
  // larger id.
  std::sort(order.begin(), order.end(), [](const store::EdgeRow* a, const store::EdgeRow* b) {
    return std::tuple(a->from_id, a->to_id, a->relation, -a->confidence, -a->event_time,
                      -a->id) < std::tuple(b->from_id, b->to_id, b->relation, -b->confidence,
                                           -b->event_time, -b->id);
  });
  std::set<int64_t> out;
  // Each edge that follows one with the same key is not its group's best, so a group ranked ids 9,
  // 7, 4 retires 7 and 4. Starting at 1 leaves empty and one-edge listings with nothing to retire.
  for (size_t k = 1; k < order.size(); ++k) {
    const auto* a = order[k - 1];
    const auto* b = order[k];
    if (a->from_id == b->from_id && a->to_id == b->to_id && a->relation == b->relation) {
      out.insert(b->id);
    }
  }
  return out;
}

class MergeTest : public testing::SeededStore {
 protected:
  std::set<int64_t> retired_now() {
    std::set<int64_t> out;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached("SELECT id FROM causal_edges WHERE valid_to = ?1");
    stmt->bind(1, kNow);
    while (*stmt->step()) out.insert(stmt->int64_at(0));
    return out;
  }
};

TEST_F(MergeTest, RetiresWhatTheFullListingRanksBelowTheBest) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    std::mt19937_64 rng(seed);
    for (int k = 0; k < 250; ++k) {
      // At most 12 × 3 × 2 = 72 keys for 250 edges, so groups with several edges are common.
      EdgeSpec e{"decision " + std::to_string(rng() % 12), "outcome " + std::to_string(rng() % 3)};
      e.relation = rng() % 3 ? "caused" : "enabled";
      e.confidence = 0.25 * static_cast<double>(rng() % 4);  // ties on purpose
      e.event_time = static_cast<int64_t>(rng() % 4);
      if (rng() % 8 == 0) e.valid_to = 1;  // already retired: takes no part
      edge(e);
    }
    // An edge whose outcome chunk is gone is not listed, so it is neither kept nor retired.
    const int64_t orphan = scalar("SELECT MAX(id) FROM causal_edges") + 1;
    // Key checks are off only around this insert, so the edge can name the target 'missing'.
    exec("PRAGMA foreign_keys = OFF; INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, event_time, "
         "discovered_at) SELECT " + std::to_string(orphan) +
         ", from_id, 'missing', relation, 1.0, 9, 0 FROM causal_edges LIMIT 1; "
         "PRAGMA foreign_keys = ON");
    auto listing = store::list_valid_edges(store());
    ASSERT_TRUE(listing.ok());
    const std::set<int64_t> expected = retired_from_listing(*listing);
    // Without enough duplicates, the equality checks below would pass with little to compare.
    ASSERT_GT(expected.size(), 10u);

    auto dry = merge_duplicates(store(), true, kNow);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ(*dry, expected.size());
    EXPECT_TRUE(retired_now().empty());
    auto merged = merge_duplicates(store(), false, kNow);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(*merged, expected.size());
    EXPECT_EQ(retired_now(), expected) << "seed " << seed;
    EXPECT_FALSE(retired_now().count(orphan));
    exec("DELETE FROM causal_edges");
  }
}

}  // namespace
}  // namespace tarnwick::consolidate::stages

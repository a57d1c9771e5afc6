/*
 * Tests prediction_stats on rows written straight into pending_predictions. A row with NULL
 * resolved_at counts as open. Resolved rows are totalled overall, per method and per task tag, and
 * a resolved row whose correct is NULL counts as ambiguous. A NULL tag and an empty tag share the
 * "(none)" key.
 */
#include "core/store/predictions.hpp"

#include <gtest/gtest.h>

#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class PredictionsTest : public StoreTest {
 protected:
  // The arguments are spliced into the SQL as literals, so tag_sql, resolved and correct must be
  // SQL text such as NULL or 'x' with their quotes. Only method is quoted here. Every row gets
  // verdict prefer_a and confidence 0.5.
  void add(const std::string& method, const std::string& tag_sql, const std::string& resolved,
           const std::string& correct) {
    exec(
        "INSERT INTO pending_predictions (created_at, option_a, option_b, task_tag, verdict, "
        "method, confidence, resolved_at, correct) VALUES (1, 'a', 'b', " +
        tag_sql + ", 'prefer_a', '" + method + "', 0.5, " + resolved + ", " + correct + ")");
  }
  static void expect_counts(const PredictionCounts& c, int64_t resolved, int64_t correct,
                            int64_t ambiguous) {
    EXPECT_EQ(c.resolved, resolved);
    EXPECT_EQ(c.correct, correct);
    EXPECT_EQ(c.ambiguous, ambiguous);
  }
};

TEST_F(PredictionsTest, EmptyAndOpenOnlyLedgers) {
  auto empty = prediction_stats(store());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->open, 0);
  EXPECT_EQ(empty->resolved, 0);
  EXPECT_TRUE(empty->by_method.empty());
  add("contrastive", "NULL", "NULL", "NULL");
  add("contrastive", "'x'", "NULL", "NULL");
  auto open = prediction_stats(store());
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->open, 2);
  // Open rows fill no per-method or per-tag bucket, so buckets come only from resolved rows.
  EXPECT_TRUE(open->by_method.empty());
  EXPECT_TRUE(open->by_task_tag.empty());
}

TEST_F(PredictionsTest, GroupsByMethodAndTag) {
  add("contrastive", "'deploy'", "5", "1");
  add("contrastive", "NULL", "5", "NULL");
  add("pooled", "''", "5", "0");
  add("pooled", "'deploy'", "NULL", "NULL");
  auto stats = prediction_stats(store());
  ASSERT_TRUE(stats.ok());
  // contrastive has two resolved rows: one with correct 1, one with correct NULL. That gives 2
  // resolved, 1 correct and 1 ambiguous. The open pooled row adds nothing to pooled.
  expect_counts(stats->by_method.at("contrastive"), 2, 1, 1);
  expect_counts(stats->by_method.at("pooled"), 1, 0, 0);
  expect_counts(stats->by_task_tag.at("deploy"), 1, 1, 0);
  // The NULL-tag row (ambiguous) and the empty-tag row (correct 0) both land here: 2 resolved, 0
  // correct, 1 ambiguous.
  expect_counts(stats->by_task_tag.at("(none)"), 2, 0, 1);
  // The empty tag makes no key of its own, so only deploy and (none) exist.
  EXPECT_EQ(stats->by_task_tag.size(), 2u);
  EXPECT_EQ(stats->resolved, 3);
  EXPECT_EQ(stats->correct, 1);
  EXPECT_EQ(stats->ambiguous, 1);
  EXPECT_EQ(stats->open, 1);
}

}  // namespace
}  // namespace tarnwick::store

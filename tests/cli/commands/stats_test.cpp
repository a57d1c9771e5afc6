/*
 * Tests the stats command's helpers: byte counts formatted with binary units, epoch seconds turned
 * into UTC calendar text, and the database readers for a single integer and for label/count rows.
 * The size and time tests are tables of inputs and expected strings, each traced by its input. The
 * query tests share a fixture that opens an in-memory store, moves it into the fixture, and then
 * checks out a pooled connection from it.
 */
#include "cli/commands/misc/stats.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/store/pool.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// Each step up divides by 1024 and prints one decimal, and no unit above GiB is used. For example,
// 1536 / 1024 = 1.5 gives "1.5 KiB", and 5 << 40 bytes is 5 × 1024 GiB, so it prints "5120.0 GiB".
TEST(StatsSize, UnitsStopAtGiB) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // just below a MiB rounds up in the shown decimal only
      {1048576, "1.0 MiB"},
      {uint64_t{1} << 30, "1.0 GiB"},
      {uint64_t{5} << 40, "5120.0 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.want);
  }
}

// Negative seconds count back from 1970, and 951782400 lands on the leap day of 2000. Years past
// 9999 get a leading "+", and years before year 0 get a "-". The int64 extremes cannot be placed
// on the calendar, so utc_from_epoch_secs returns no value for them.
TEST(StatsTime, UtcWithinTheCalendarRange) {
  struct Case {
    int64_t secs;
    const char* want;  // null: outside the range
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {1718000000, "2024-06-10 06:13:20 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {253402300800, "+10000-01-01 00:00:00 UTC"},
      {-62135596800, "0001-01-01 00:00:00 UTC"},
      {-62167219200, "0000-01-01 00:00:00 UTC"},
      {-62167219201, "-0001-12-31 23:59:59 UTC"},
      {std::numeric_limits<int64_t>::max(), nullptr},
      {std::numeric_limits<int64_t>::min(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    const auto t = utc_from_epoch_secs(c.secs);
    if (c.want == nullptr) {
      EXPECT_FALSE(t.has_value());
    } else {
      // ASSERT rather than EXPECT, because dereferencing an empty optional on the next line would
      // be undefined.
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(format_utc_time(*t), c.want);
    }
  }
}

// conn_ is an optional, so it can be filled in SetUp only after db_ holds the opened store.
class StatsQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::open_in_memory();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(*db);
    auto conn = store::checkout_connection(db_);
    ASSERT_TRUE(conn.ok());
    conn_.emplace(std::move(*conn));
  }

  store::CausalStore db_;
  std::optional<store::PooledConn> conn_;
};

TEST_F(StatsQueries, SingleValuesNeedOneIntegerRow) {
  store::Connection& c = conn_->conn();
  EXPECT_EQ(*query_i64(c, "SELECT 42"), 42);
  // 19 is whatever user_version opening the store leaves in the schema.
  EXPECT_EQ(*query_i64(c, "PRAGMA user_version"), 19);
  // Each of these fails with kDatabase: no row, NULL, text, a real number and an unknown table.
  for (const char* sql : {"SELECT 1 WHERE 0", "SELECT NULL", "SELECT 'x'", "SELECT 1.5",
                          "SELECT * FROM no_such_table"}) {
    SCOPED_TRACE(sql);
    auto r = query_i64(c, sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kDatabase);
  }
}

// Rows whose label is NULL are dropped, so the 9 never appears. A row whose count is not an
// integer is an error rather than being skipped.
TEST_F(StatsQueries, LabelCountsSkipNullLabelsAndStopAtABadRow) {
  store::Connection& c = conn_->conn();
  {
    auto stmt = c.prepare(
        "SELECT 'caused', 3 UNION ALL SELECT NULL, 9 UNION ALL SELECT 'enabled', 1");
    ASSERT_TRUE(stmt.ok()) << stmt.error().to_string();
    auto pairs = collect_label_counts(**stmt);
    ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
    EXPECT_EQ(format_label_counts(*pairs),
              (std::vector<std::string>{"caused (3)", "enabled (1)"}));
  }
  auto bad = c.prepare("SELECT 'a', 1 UNION ALL SELECT 'b', 'many'");
  ASSERT_TRUE(bad.ok());
  // next_label_count_row yields one pair at a time. Here the first call succeeds with "a", and the
  // second call fails on the text count 'many'.
  auto first = next_label_count_row(**bad);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->first, "a");
  EXPECT_FALSE(next_label_count_row(**bad).ok());
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

#include "core/util/log.hpp"

#include <gtest/gtest.h>

#include "core/util/clock.hpp"

namespace tarnwick {
namespace {

TEST(LogFilter, DirectivesChooseByLongestTarget) {
  ASSERT_TRUE(log::set_filter("warn,tarnwick::store=debug,tarnwick::store::pool=error"));
  EXPECT_FALSE(log::enabled(log::Level::kInfo, "tarnwick::memory"));
  EXPECT_TRUE(log::enabled(log::Level::kWarn, "tarnwick::memory"));
  EXPECT_TRUE(log::enabled(log::Level::kDebug, "tarnwick::store"));
  EXPECT_TRUE(log::enabled(log::Level::kDebug, "tarnwick::store::facts"));
  EXPECT_FALSE(log::enabled(log::Level::kWarn, "tarnwick::store::pool"));
  // A prefix only matches at a module boundary.
  EXPECT_FALSE(log::enabled(log::Level::kDebug, "tarnwick::storehouse"));
  ASSERT_TRUE(log::set_filter("warn"));
}

TEST(LogFilter, UnparsableDirectivesAreRefused) {
  ASSERT_TRUE(log::set_filter("info"));
  EXPECT_FALSE(log::set_filter("tarnwick::x=loud"));
  EXPECT_FALSE(log::set_filter(" , "));
  EXPECT_TRUE(log::enabled(log::Level::kInfo, "tarnwick::memory"));  // unchanged
  ASSERT_TRUE(log::set_filter("warn"));
}

TEST(Clock, FakeClockPinsAndRestores) {
  int64_t real = clock::now_unix();
  {
    clock::ScopedFakeClock fake(1000);
    EXPECT_EQ(clock::now_unix(), 1000);
    fake.advance(5);
    EXPECT_EQ(clock::now_unix(), 1005);
    EXPECT_EQ(clock::now_unix_ms(), 1005000);
  }
  EXPECT_GE(clock::now_unix(), real);
}

}  // namespace
}  // namespace tarnwick

/*
 * Checks parse_time_window, which finds a time phrase in a query and turns it into a start and end
 * in UTC Unix seconds. These are measured from a clock that ScopedFakeClock pins to a fixed
 * moment. utc builds the expected instants, and check compares presence and both ends. Relative
 * spans end at the current instant, while named days, weeks, months and years run from midnight to
 * 23:59:59.
 */
#include "core/retrieval/time_window.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "core/util/clock.hpp"

namespace tarnwick::retrieval {
namespace {

// timegm reads the fields as UTC, so the expected values do not depend on the machine's time zone
// as mktime's would.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

struct Case {
  const char* query;
  std::optional<TimeWindow> want;
};

void check(const Case& c) {
  SCOPED_TRACE(c.query);
  const auto got = parse_time_window(c.query);
  // Presence is asserted first, so both optionals are dereferenced only when both hold a value.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(got->start, c.want->start);
    EXPECT_EQ(got->end, c.want->end);
  }
}

// Wednesday 2026-03-18 15:30:00 UTC.
const int64_t kNow = utc(2026, 3, 18, 15, 30);

TEST(ParseTimeWindow, WorkedExamplesOnAWednesday) {
  clock::ScopedFakeClock fake(kNow);
  // 'N days ago' is one unit wide and ends N units back: 2 days ago runs from the 15th to the 16th
  // at 15:30. 'on wednesday' on a Wednesday and 'this thursday' both mean the past occurrence,
  // while 'in may' means this year's May even though it is still ahead. 'yesterday and last week'
  // gives last week, so the order of the rules decides, not the order of the words. A number too
  // large to compute, or 'thirteen', yields nothing.
  const Case cases[] = {
      {"what did we decide in the last 3 days", TimeWindow{utc(2026, 3, 15, 15, 30), kNow}},
      {"over the past two weeks", TimeWindow{utc(2026, 3, 4, 15, 30), kNow}},
      {"show me the past few weeks", TimeWindow{utc(2026, 2, 25, 15, 30), kNow}},
      {"what broke 2 days ago", TimeWindow{utc(2026, 3, 15, 15, 30), utc(2026, 3, 16, 15, 30)}},
      {"a week ago", TimeWindow{utc(2026, 3, 4, 15, 30), utc(2026, 3, 11, 15, 30)}},
      {"an hour ago", std::nullopt},
      {"last week", TimeWindow{utc(2026, 3, 9), utc(2026, 3, 15, 23, 59, 59)}},
      {"last month", TimeWindow{utc(2026, 2, 1), utc(2026, 2, 28, 23, 59, 59)}},
      {"last year", TimeWindow{utc(2025, 1, 1), utc(2025, 12, 31, 23, 59, 59)}},
      {"the past month", TimeWindow{kNow - 2592000, kNow}},
      {"this week", TimeWindow{utc(2026, 3, 16), kNow}},
      {"this month", TimeWindow{utc(2026, 3, 1), kNow}},
      {"this year", TimeWindow{utc(2026, 1, 1), kNow}},
      {"since the beginning of the year", TimeWindow{utc(2026, 1, 1), kNow}},
      {"since start of year", TimeWindow{utc(2026, 1, 1), kNow}},
      {"since february", TimeWindow{utc(2026, 2, 1), kNow}},
      {"in may", TimeWindow{utc(2026, 5, 1), utc(2026, 5, 31, 23, 59, 59)}},
      {"in april", TimeWindow{utc(2026, 4, 1), utc(2026, 4, 30, 23, 59, 59)}},
      {"during december", TimeWindow{utc(2026, 12, 1), utc(2026, 12, 31, 23, 59, 59)}},
      {"What happened YESTERDAY?", TimeWindow{utc(2026, 3, 17), utc(2026, 3, 17, 23, 59, 59)}},
      {"last friday", TimeWindow{utc(2026, 3, 13), utc(2026, 3, 13, 23, 59, 59)}},
      {"on wednesday", TimeWindow{utc(2026, 3, 11), utc(2026, 3, 11, 23, 59, 59)}},
      {"this thursday", TimeWindow{utc(2026, 3, 12), utc(2026, 3, 12, 23, 59, 59)}},
      // A found rule decides even when it yields nothing; later rules are not tried.
      {"last day", std::nullopt},
      {"this day", std::nullopt},
      {"last day or yesterday", std::nullopt},
      {"past 0 days", TimeWindow{kNow, kNow}},
      {"last 99999999999999999999 days", std::nullopt},
      {"last 9223372036854775807 years", std::nullopt},
      {"9223372036854775807 days ago", std::nullopt},
      {"last thirteen days", std::nullopt},
      {"yesterday and last week", TimeWindow{utc(2026, 3, 9), utc(2026, 3, 15, 23, 59, 59)}},
      {"the lastweek", std::nullopt},
      {"no time here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

// Covers wrap-around cases. In January, last month is December of the prior year. On a Monday,
// this week starts at today's midnight and 'last monday' is seven days back. A leap-year February
// ends on the 29th.
TEST(ParseTimeWindow, CalendarEdges) {
  {
    SCOPED_TRACE("January: last month is the previous December");
    clock::ScopedFakeClock fake(utc(2026, 1, 10, 8));
    check({"last month", TimeWindow{utc(2025, 12, 1), utc(2025, 12, 31, 23, 59, 59)}});
  }
  {
    SCOPED_TRACE("Monday: this week starts today, last monday is a week back");
    const int64_t monday = utc(2026, 3, 16, 9);
    clock::ScopedFakeClock fake(monday);
    check({"this week", TimeWindow{utc(2026, 3, 16), monday}});
    check({"last monday", TimeWindow{utc(2026, 3, 9), utc(2026, 3, 9, 23, 59, 59)}});
    check({"on sunday", TimeWindow{utc(2026, 3, 15), utc(2026, 3, 15, 23, 59, 59)}});
  }
  {
    SCOPED_TRACE("leap year February");
    clock::ScopedFakeClock fake(utc(2024, 3, 2));
    check({"last month", TimeWindow{utc(2024, 2, 1), utc(2024, 2, 29, 23, 59, 59)}});
    check({"yesterday", TimeWindow{utc(2024, 3, 1), utc(2024, 3, 1, 23, 59, 59)}});
  }
  {
    SCOPED_TRACE("since a month still to come means its last occurrence");
    clock::ScopedFakeClock fake(kNow);
    // A month still ahead of the current one resolves to the previous year, while the current
    // month itself starts this year.
    check({"since november", TimeWindow{utc(2025, 11, 1), kNow}});
    check({"since march", TimeWindow{utc(2026, 3, 1), kNow}});
  }
}

}  // namespace
}  // namespace tarnwick::retrieval

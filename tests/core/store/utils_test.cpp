/*
 * Checks the store's small text and date helpers against fixed cases: date extraction from free
 * text, string-set disjointness, the overlap coefficient of token lists, and the round trip
 * between YYYY-MM-DD strings and epoch seconds.
 */
#include "core/store/utils.hpp"

#include <gtest/gtest.h>

namespace tarnwick::store {
namespace {

using Set = std::set<std::string>;

TEST(ExtractDates, ValidWindowsOnly) {
  struct Case {
    const char* text;
    Set want;
  };
  // A date counts only as a real calendar day with two-digit month and day and no digit touching
  // either end; letters or brackets beside it are fine, and repeats collapse.
  const Case cases[] = {
      {"[2024-01-05] met on 2024-02-30 and 2024-03-01", {"2024-03-01"}},
      {"12024-01-05 or 2024-01-051", {}},
      {"on 2024-1-5", {}},
      {"2024-03-01 and again 2024-03-01", {"2024-03-01"}},
      {"  [tag] 2024-02-29 leap, 2023-02-29 not", {"2024-02-29"}},
      {"[no closing bracket 2024-05-10", {"2024-05-10"}},
      {"[2024-05-10]2024-05-11", {"2024-05-10", "2024-05-11"}},
      {"2024-13-01 2024-00-10 2024-04-31 x2024-04-30", {"2024-04-30"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_dates(c.text), c.want);
  }
}

TEST(DisjointStringSets, SharedTextOnly) {
  EXPECT_TRUE(disjoint_string_sets({}, {}));
  EXPECT_TRUE(disjoint_string_sets({"a"}, {}));
  EXPECT_TRUE(disjoint_string_sets({"a"}, {"b", "c"}));
  EXPECT_FALSE(disjoint_string_sets({"a", "c"}, {"c"}));
}

TEST(OverlapCoefficient, DistinctTokensOverSmallerSet) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b;
    double want;
  };
  // Shared distinct tokens over the smaller distinct count: {a,b,c} and {c,d,a,e} share a and c
  // over 3, giving 2/3; an empty side gives 0.
  const Case cases[] = {
      {{"a", "b"}, {"a", "b", "c", "d"}, 1.0},
      {{"a", "a", "b"}, {"b"}, 1.0},
      {{"a"}, {"b"}, 0.0},
      {{}, {"a"}, 0.0},
      {{"a"}, {}, 0.0},
      {{"a", "b", "c"}, {"c", "d", "a", "e"}, 2.0 / 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(overlap_coefficient(c.a, c.b), c.want);
  }
}

TEST(Ymd, ParseAndFormatAgree) {
  EXPECT_EQ(parse_ymd("2024-03-05"), 1709596800);
  EXPECT_EQ(parse_ymd("1970-01-01"), 0);
  EXPECT_EQ(parse_ymd("1969-12-31"), -86400);
  EXPECT_EQ(parse_ymd("2024-02-30"), std::nullopt);
  EXPECT_EQ(parse_ymd("2024-03-05x"), std::nullopt);
  EXPECT_EQ(parse_ymd("next week"), std::nullopt);
  EXPECT_EQ(parse_ymd(""), std::nullopt);
  EXPECT_EQ(format_ymd(1709596800 + 86399), "2024-03-05");
  // Days are floored, so one second before the epoch formats as 1969-12-31.
  EXPECT_EQ(format_ymd(-1), "1969-12-31");
  EXPECT_EQ(format_ymd(951782400), "2000-02-29");
}

}  // namespace
}  // namespace tarnwick::store

/*
 * Tests the number formatting helpers. shortest gives the fewest digits that read back to the same
 * double, always in positional form and never with an exponent. fixed and signed_fixed round to a
 * given count of decimals, sending exact binary ties to the even neighbour. percent and
 * percent_rounded scale a fraction by 100; the text form rounds ties to even, while the integer
 * form rounds ties away from zero and clamps to the uint32_t range.
 */
#include "core/util/numfmt.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tarnwick::numfmt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumFmt, ShortestRoundTripWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {1.0, "1"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-2.25, "-2.25"},
      {100.0, "100"},
      {1e23, "100000000000000000000000"},  // shortest digits, not the exact binary value
      {1.5e-10, "0.00000000015"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortest(c.v), c.text);
  }
  // Extremes still read back as the same value.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   1.7976931348623157e300, 2.2250738585072014e-308}) {
    // Even the largest double is written out in full digits, and from_chars must read that text
    // back to the same value.
    const std::string text = shortest(v);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
    EXPECT_EQ(text.find('e'), std::string::npos);
  }
}

// 0.125 and 2.5 are exact ties and go to the even digit (0.12 and 2). -0.04 keeps its sign as
// "-0.0". signed_fixed adds '+' to zero and to +inf, but never to NaN. With 0 decimals, 1e23
// prints its exact binary value, unlike shortest.
TEST(NumFmt, FixedDecimalsRoundTiesToEven) {
  struct Case {
    double v;
    int decimals;
    const char* text;
    const char* signed_text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12", "+0.12"},   // an exact tie goes to the even neighbour
      {0.375, 2, "0.38", "+0.38"},
      {2.675, 2, "2.67", "+2.67"},   // 2.67499999… in binary: not a tie
      {0.5, 0, "0", "+0"},
      {1.5, 0, "2", "+2"},
      {2.5, 0, "2", "+2"},
      {0.25, 1, "0.2", "+0.2"},
      {-0.25, 1, "-0.2", "-0.2"},
      {-0.04, 1, "-0.0", "-0.0"},
      {0.0, 1, "0.0", "+0.0"},
      {1.0, 2, "1.00", "+1.00"},
      {1e23, 0, "99999999999999991611392", "+99999999999999991611392"},
      {kNaN, 2, "NaN", "NaN"},
      {kInf, 1, "inf", "+inf"},
      {-kInf, 1, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed(c.v, c.decimals), c.text);
    EXPECT_EQ(signed_fixed(c.v, c.decimals), c.signed_text);
  }
}

// 0.125 becomes 12.5: the text form gives "12" by ties-to-even, while the rounded form gives 13.
// Negative fractions clamp to 0. 5e7 gives 5e9, which is above the uint32_t maximum, so it clamps
// to 4294967295 just as inf does; NaN gives 0.
TEST(NumFmt, Percentages) {
  struct Case {
    double fraction;
    const char* text;
    uint32_t rounded;
  };
  const Case cases[] = {
      {0.8, "80", 80},
      {0.125, "12", 13},   // 12.5: even neighbour vs. away from zero
      {0.135, "14", 14},
      {0.005, "0", 1},     // 0.5 exactly
      {0.015, "2", 2},     // 1.5 exactly
      {1.0, "100", 100},
      {-0.2, "-20", 0},    // the rounded form is clamped at 0
      {5e7, "5000000000", 4294967295u},
      {kNaN, "NaN", 0},
      {kInf, "inf", 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent(c.fraction), c.text);
    EXPECT_EQ(percent_rounded(c.fraction), c.rounded);
  }
}

}  // namespace
}  // namespace tarnwick::numfmt

/*
 * Tests the option helpers of the command line: which words count as long flags, how strictly
 * decimal text is parsed into unsigned 64-bit, unsigned 32-bit, signed 64-bit and floating values,
 * and the order sort_paths gives. Each integer row is fed to all three integer parsers, so one
 * table shows where each width's range ends.
 */
#include "cli/commands/options.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnwick::cli::options {
namespace {

// Two leading dashes make a flag, even with nothing after them; a single dash, as in "-m", does
// not.
TEST(Options, FlagShape) {
  EXPECT_TRUE(looks_like_flag("--"));
  EXPECT_TRUE(looks_like_flag("--db"));
  EXPECT_TRUE(looks_like_flag("--db=x"));
  EXPECT_FALSE(looks_like_flag("-"));
  EXPECT_FALSE(looks_like_flag("-m"));
  EXPECT_FALSE(looks_like_flag("path"));
  EXPECT_FALSE(looks_like_flag(""));
}

TEST(Options, IntegerForms) {
  struct Case {
    const char* text;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
    std::optional<int64_t> i64;
  };
  // Columns are the expected u64, u32 and i64 results. For example, "4294967296" is 2^32, one past
  // the u32 maximum, so only the u64 and i64 columns hold it; "-1" and INT64_MIN parse only as
  // signed, and one below INT64_MIN fails everywhere.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"+42", 42, 42, 42},
      {"-1", std::nullopt, std::nullopt, -1},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, 4294967295},
      {"4294967296", 4294967296u, std::nullopt, 4294967296},
      {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels each failure with the input text, since all rows share the same three checks.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.u64);
    EXPECT_EQ(parse_u32(c.text), c.u32);
    EXPECT_EQ(parse_i64(c.text), c.i64);
  }
}

TEST(Options, FloatForms) {
  EXPECT_EQ(parse_f64("0.5"), 0.5);
  EXPECT_EQ(parse_f64("+1e3"), 1000.0);
  EXPECT_EQ(parse_f64("-2.5E-1"), -0.25);
  // A bare leading or trailing decimal point is accepted.
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  // Overflow yields infinity rather than no value, and underflow on the next line yields zero; the
  // dereference relies on a value coming back.
  EXPECT_TRUE(std::isinf(*parse_f64("1e400")));
  EXPECT_EQ(parse_f64("1e-400"), 0.0);
  // Each of these is rejected whole: a lone sign, trailing junk, a doubled sign, leading space or
  // a comma as the decimal mark.
  for (const char* bad : {"", "+", "-", "abc", "1.0x", "+-1", " 1", "1,5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_f64(bad), std::nullopt);
  }
}

TEST(Options, PathOrderIsComponentwiseAndBytewise) {
  std::vector<std::filesystem::path> paths = {"b/a.json", "a/b.json", "a.json", "a/b",
                                              "a-b/x",    "B.json",   "\xc3\xa9.json"};
  sort_paths(paths);
  // "a" < "a-b" < "a.json" by bytes of the first component; "a/b" before "a/b.json"; upper case
  // before lower case; bytes above 0x7f last.
  const std::vector<std::filesystem::path> want = {"B.json", "a/b",    "a/b.json", "a-b/x",
                                                   "a.json", "b/a.json", "\xc3\xa9.json"};
  EXPECT_EQ(paths, want);
}

}  // namespace
}  // namespace tarnwick::cli::options

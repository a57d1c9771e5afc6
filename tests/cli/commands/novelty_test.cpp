// The argument readers and the gate arithmetic of novelty and restore.
#include "cli/commands/misc/novelty.hpp"

#include <gtest/gtest.h>

#include "cli/commands/misc/restore.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

TEST(Novelty, ModeSpellings) {
  struct Case {
    const char* text;
    NoveltyMode want;
  };
  const Case cases[] = {
      {"gap", NoveltyMode::kPredictionGap},     {"  Prediction_Gap\t", NoveltyMode::kPredictionGap},
      {"PREDICTION-GAP", NoveltyMode::kPredictionGap}, {" hybrid ", NoveltyMode::kHybrid},
      {"HyBrId", NoveltyMode::kHybrid},          {"entropy", NoveltyMode::kEntropy},
      {"prediction gap", NoveltyMode::kEntropy}, {"", NoveltyMode::kEntropy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_novelty_mode(c.text), c.want);
  }
}

// The band is closed at both ends. Values just outside it, 0.39 and 0.71, are rejected, as are the
// extremes 0.0 and 1.0.
TEST(Novelty, BorderlineBandIncludesItsEnds) {
  EXPECT_TRUE(is_borderline(0.4f));
  EXPECT_TRUE(is_borderline(0.7f));
  // Jaccard ratios of 3/5 and 3/10 as 32-bit floats: shown as 0.40 and 0.70.
  EXPECT_TRUE(is_borderline(1.0f - 3.0f / 5.0f));
  EXPECT_TRUE(is_borderline(1.0f - 3.0f / 10.0f));
  EXPECT_TRUE(is_borderline(0.5f));
  EXPECT_FALSE(is_borderline(0.39f));
  EXPECT_FALSE(is_borderline(0.71f));
  EXPECT_FALSE(is_borderline(0.0f));
  EXPECT_FALSE(is_borderline(1.0f));
}

// The predicted texts count together: "build broke" and "the" between them cover every token of
// "the build broke", so surprise is 0. The caller's warnings come back unchanged.
TEST(Novelty, EntropySurpriseFromThePredictedTexts) {
  NoveltyResult none = entropy_estimate({}, {}, "the build broke");
  EXPECT_EQ(none.surprise, 1.0f);
  EXPECT_TRUE(none.should_record);
  NoveltyResult same = entropy_estimate({"build broke", "the"}, {"w"}, "the build broke");
  EXPECT_EQ(same.surprise, 0.0f);
  EXPECT_FALSE(same.should_record);
  EXPECT_EQ(same.warnings, std::vector<std::string>{"w"});
  // Half the tokens shared: 0.5 is not above the threshold.
  NoveltyResult half = entropy_estimate({"alpha beta"}, {}, "alpha beta gamma delta");
  EXPECT_EQ(half.surprise, 0.5f);
  EXPECT_FALSE(half.should_record);
}

// Anything that does not start with "--" is read as a positional, so "-x" becomes the decision.
// Flags and positionals may interleave in any order.
TEST(Novelty, Arguments) {
  auto ok = parse_novelty_args({"-x", "--mode", "gap", "b", "--db"});
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->decision, "-x");
  EXPECT_EQ(ok->actual, "b");
  EXPECT_EQ(ok->mode, NoveltyMode::kPredictionGap);
  EXPECT_FALSE(ok->db.has_value());
  EXPECT_EQ(*parse_novelty_args({"--db", "p", "a", "b"})->db, "p");

  const std::string usage =
      "Usage: tarnwick novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid] [--db "
      "<PATH>]";
  struct Case {
    Args args;
    std::string want;
  };
  // "--" is not taken as an end-of-options marker; it is reported like any other unknown flag. Too
  // few or too many positionals give the usage text.
  const Case cases[] = {
      {{"a", "b", "--mode"}, "--mode needs a value"},
      {{"a", "--", "b"}, "unknown flag: --"},
      {{"a", "b", "--verbose"}, "unknown flag: --verbose"},
      {{"a", "b", "c"}, usage},
      {{"a"}, usage},
      {{}, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_novelty_args(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The edge id takes an explicit sign: "-0" reads as 0 and "+7" as 7. INT64_MAX
// (9223372036854775807) is the largest id accepted.
TEST(Restore, Arguments) {
  struct Good {
    Args args;
    int64_t id;
    std::optional<std::string> db;
  };
  const Good good[] = {
      {{"-0"}, 0, std::nullopt},
      {{"+7"}, 7, std::nullopt},
      {{"--db", "x.db", "-12"}, -12, "x.db"},
      {{"9223372036854775807", "--db"}, INT64_MAX, std::nullopt},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_restore_args(c.args);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->edge_id, c.id);
    EXPECT_EQ(r->db, c.db);
  }
  const std::string usage = "Usage: tarnwick restore <edge_id> [--db <PATH>]";
  struct Bad {
    Args args;
    std::string want;
  };
  // In the second case, "--db" consumes "x.db", which leaves no edge id, so the usage text is
  // returned. One past INT64_MAX overflows and gets the same message as non-numeric text. A second
  // positional is named as unexpected.
  const Bad bad[] = {
      {{}, usage},
      {{"--db", "x.db"}, usage},
      {{"7x"}, "edge id must be an integer, got: 7x"},
      {{"+"}, "edge id must be an integer, got: +"},
      {{"9223372036854775808"}, "edge id must be an integer, got: 9223372036854775808"},
      {{"7", "8"}, "unexpected argument: 8"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse_restore_args(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

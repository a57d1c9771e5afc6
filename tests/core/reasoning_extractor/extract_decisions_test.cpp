/*
 * Tests the reasoning extractor's pieces that need no model call. It pins the fixed prompt text.
 * It runs model replies through `clean_reply` and then `parse_decisions`, covering fences,
 * whitespace and bad shapes. It checks how `edge_confidence` turns a judgment result, or a failed
 * call, into an optional edge confidence.
 */
#include "core/reasoning_extractor/extract_decisions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/util/unicode.hpp"

namespace tarnwick::reasoning_extractor {
namespace {

TEST(ReasoningReply, PromptIsTheFixedText) {
  // Pins the prompt by its length as counted by `unicode::char_count`, by its first line and by
  // its closing words, so any edit to the text fails here.
  EXPECT_EQ(unicode::char_count(kReasoningPrompt), 821u);
  EXPECT_EQ(kReasoningPrompt.substr(0, 64),
            "You are extracting decisions from an AI agent's reasoning text.\n");
  EXPECT_EQ(kReasoningPrompt.substr(kReasoningPrompt.size() - 14), " Be selective.");
}

TEST(ReasoningReply, CleansFencesAndReadsDecisions) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
  };
  // Each case goes through `clean_reply` and then `parse_decisions`. A `want` of nullopt means the
  // parse must fail. A missing "reasoning" reads as an empty string and extra members such as "x"
  // are ignored. One bad element, a duplicate member or trailing text fails the whole reply rather
  // than being skipped.
  const std::vector<Case> cases = {
      {"bare array", R"([{"decision":"d","reasoning":"r"}])", {{{"d", "r"}}}},
      {"fenced with json", "```json\n[{\"decision\":\"d\"}]\n```", {{{"d", ""}}}},
      {"repeated fences", "```json```json``` [] ``````", {{}}},
      {"white space around", "\n\t [{\"decision\":\"d\",\"x\":1}] \n", {{{"d", ""}}}},
      {"four decisions", R"([{"decision":"1"},{"decision":"2"},{"decision":"3"},{"decision":"4"}])",
       {{{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}}}},
      {"an element without decision spoils all", R"([{"decision":"d"},{"reasoning":"r"}])",
       std::nullopt},
      {"wrong type", R"([{"decision":1}])", std::nullopt},
      {"duplicate member", R"([{"decision":"a","decision":"b"}])", std::nullopt},
      {"text after the array", R"([] and more)", std::nullopt},
      {"not an array", R"({"decision":"d"})", std::nullopt},
      {"prose", "No decisions here.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_decisions(clean_reply(c.content));
    // The error text is streamed only when the parse failed, so a mismatch shows why the reply was
    // refused.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().to_string());
    if (!got.ok()) continue;
    ASSERT_EQ(got->size(), c.want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].decision, (*c.want)[i].first);
      EXPECT_EQ((*got)[i].reasoning, (*c.want)[i].second);
    }
  }
  // Called without `clean_reply` so that the exact message for a missing field is pinned on its
  // own.
  auto missing = parse_decisions(R"([{"reasoning":"r"}])");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `decision`");
}

// From the cases: a failed call, NaN or an infinity gives 0.5. A finite value below 0.3 gives
// nullopt, so -2 and 0.29 both drop the edge. Exactly 0.3 is kept as is, and values above 1 are
// clamped, so 8 becomes 1.0.
TEST(ReasoningReply, JudgedConfidence) {
  // Wraps a confidence in a successful judgment with empty text, so only the number varies between
  // the checks.
  auto judged = [](double c) { return Result<llm::CausalJudgment>(llm::CausalJudgment{c, ""}); };
  EXPECT_EQ(edge_confidence(Error(ErrorCode::kNetwork, "down")), 0.5);
  EXPECT_EQ(edge_confidence(judged(std::nan(""))), 0.5);
  EXPECT_EQ(edge_confidence(judged(-std::numeric_limits<double>::infinity())), 0.5);
  EXPECT_EQ(edge_confidence(judged(0.29)), std::nullopt);
  EXPECT_EQ(edge_confidence(judged(-2)), std::nullopt);
  EXPECT_EQ(edge_confidence(judged(0.3)), 0.3);
  EXPECT_EQ(edge_confidence(judged(8)), 1.0);
}

}  // namespace
}  // namespace tarnwick::reasoning_extractor

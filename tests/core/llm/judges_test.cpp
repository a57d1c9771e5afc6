/*
 * Checks the four judge calls against a FakeOpenAi server. For each request it checks the system
 * prompt, the user message with its cuts by characters, max_tokens and temperature. For each reply
 * it checks how the text is parsed into a verdict or into an error with a fixed prefix. JudgeTest
 * shares one server per suite and resets it and the model settings before each test, so
 * only_request sees just the current test's request.
 */
#include "core/llm/judges.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_openai.hpp"

namespace tarnwick::llm {
namespace {

using nlohmann::json;
using testing_support::FakeOpenAi;

class JudgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_server_ = std::make_unique<FakeOpenAi>(); }
  static void TearDownTestSuite() { suite_server_.reset(); }
  void SetUp() override {
    testing_support::clear_model_env();
    server_.reset();
  }

  LlmConfig config() const { return LlmConfig{server_.url(), "k", "m"}; }
  // Expects exactly one recorded request and parses its body back into JSON, so members can be
  // compared one at a time.
  json only_request() const {
    json reqs = server_.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return json::parse(reqs.at(0)["body"].get<std::string>());
  }

  static inline std::unique_ptr<FakeOpenAi> suite_server_;
  FakeOpenAi& server_ = *suite_server_;
};

// A two-byte character every ten characters, so a cut by bytes would differ from one by characters.
std::string long_text(size_t chars) {
  // Every tenth character takes two bytes, so 600 characters fill 660 bytes.
  std::string s;
  for (size_t i = 0; i < chars; ++i) s += (i % 10 == 0) ? "\xC3\xA9" : "a";
  return s;
}

TEST_F(JudgeTest, PolarityRequestAndVerdicts) {
  const std::string outcome = long_text(600);
  server_.script({{"content", "```json\n{\"polarity\": \"negative\", \"why\": \"x\"}\n```"}});
  auto r = judge_polarity(config(), long_text(700), outcome);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "negative");
  json body = only_request();
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kPolaritySystemPrompt));
  // The decision is sent whole at 700 characters, while the outcome is cut to its first 500
  // characters, not bytes.
  EXPECT_EQ(body["messages"][1]["content"], "Decision: " + long_text(700) + "\nOutcome: " +
                                                long_text(500) + "\n\nJudge the outcome polarity.");
  EXPECT_EQ(std::string(kPolaritySystemPrompt).rfind("You are judging the polarity", 0), 0u);

  struct Case {
    const char* reply;
    const char* error;  // empty: accepted
  };
  // Only the exact lowercase polarity words pass, mixed among them. A case or white space
  // difference is rejected with the raw value quoted. Parse failures start with "Failed to parse
  // LLM polarity: " and, as the checks below require, carry "\nRaw: " and end with the untouched
  // reply.
  const Case cases[] = {
      {"{\"polarity\":\"mixed\"}", ""},
      {"{\"polarity\":\"Positive\"}", "LLM returned unknown polarity: Positive"},
      {"{\"polarity\":\" neutral\"}", "LLM returned unknown polarity:  neutral"},
      {"The outcome is positive.",
       "Failed to parse LLM polarity: parse error at line 1, column 1: "},
      {"{\"polarity\":\"positive\",\"polarity\":\"negative\"}",
       "Failed to parse LLM polarity: duplicate field `polarity`\nRaw: "},
      {"{\"polarity\":1}", "Failed to parse LLM polarity: invalid type: number 1"},
      {"{}", "Failed to parse LLM polarity: missing field `polarity`\nRaw: {}"},
      {"[\"positive\"]", "Failed to parse LLM polarity: invalid type: array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.script({{"content", c.reply}});
    auto v = judge_polarity(config(), "d", "o");
    // An empty error string marks a reply that must be accepted.
    if (c.error[0] == '\0') {
      EXPECT_TRUE(v.ok());
      continue;
    }
    ASSERT_FALSE(v.ok());
    const std::string msg = v.error().to_string();
    EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
    if (msg.rfind("Failed", 0) == 0) {
      EXPECT_EQ(msg.substr(msg.size() - std::string(c.reply).size()), c.reply);
      EXPECT_NE(msg.find("\nRaw: "), std::string::npos);
    }
  }
}

TEST_F(JudgeTest, SupersessionRequestAndVerdicts) {
  server_.script({{"content", "{\"supersedes\": true, \"reasoning\": \"same approach\"}"}});
  auto r = judge_supersession(config(), long_text(400), "b", long_text(301), long_text(300));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->supersedes);
  EXPECT_EQ(r->reasoning, "same approach");
  json body = only_request();
  EXPECT_EQ(body["max_tokens"], 120);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kSupersessionSystemPrompt));
  // The old decision of 400 characters and the new one of 301 are both cut to 300, while a new
  // outcome of exactly 300 is kept whole.
  EXPECT_EQ(body["messages"][1]["content"],
            "OLD lesson:\n  decision: " + long_text(300) +
                "\n  outcome: b\n\nNEW evidence:\n"
                "  decision: " +
                long_text(300) + "\n  outcome: " + long_text(300) +
                "\n\nDoes the new evidence supersede the old lesson?");

  // reasoning may be left out and then reads as empty. The loop below shows that a null reasoning
  // is rejected, as are a missing supersedes and a string-typed one.
  server_.script({{"content", "{\"supersedes\": false}"}});
  r = judge_supersession(config(), "a", "b", "c", "d");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->supersedes);
  EXPECT_EQ(r->reasoning, "");

  for (const char* bad : {"{\"reasoning\":\"x\"}", "{\"supersedes\":\"true\"}",
                          "{\"supersedes\":true,\"reasoning\":null}"}) {
    SCOPED_TRACE(bad);
    server_.script({{"content", bad}});
    r = judge_supersession(config(), "a", "b", "c", "d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("Failed to parse supersession verdict: ", 0), 0u);
  }
}

TEST_F(JudgeTest, LessonJudgmentTakesAnyNumberUnclamped) {
  struct Case {
    const char* reply;
    std::optional<double> confidence;
  };
  // Confidence takes any JSON number and is not clamped to 0..1; a numeric string or a missing
  // field fails.
  const Case cases[] = {{"{\"confidence\": 1}", 1.0},
                        {"{\"confidence\": 1.5, \"reasoning\": \"r\"}", 1.5},
                        {"{\"confidence\": -0.25}", -0.25},
                        {"{\"confidence\": \"0.9\"}", std::nullopt},
                        {"{\"reasoning\": \"r\"}", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.script({{"content", c.reply}});
    auto r = judge_lesson(config(), "d", long_text(501));
    if (c.confidence) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->confidence, *c.confidence);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string().rfind("Failed to parse LLM judgment: ", 0), 0u);
    }
  }
  // Requests pile up over the loop because the server is reset only in SetUp; every call sent the
  // same body, so checking the first is enough.
  json reqs = server_.requests();
  json body = json::parse(reqs.at(0)["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], std::string(kLessonSystemPrompt));
  // The outcome of 501 characters is cut to 500.
  EXPECT_EQ(body["messages"][1]["content"],
            "Decision: d\nOutcome: " + long_text(500) + "\n\nJudge the causal confidence.");
}

TEST_F(JudgeTest, NarrativeSendsEverythingWholeAndReturnsTheText) {
  const std::string edges = long_text(5000);
  server_.script({{"content", "```\nIt went well (high confidence).\n```"}});
  auto r = reconstruct_narrative(config(), "topic", edges, 0.7f);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "It went well (high confidence).");
  const json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string raw = reqs[0]["body"];
  // The raw text is searched because parsing would lose how 0.7 was written; the narrative asks
  // for 400 tokens.
  EXPECT_NE(raw.find("\"max_tokens\":400,\"temperature\":0.7}"), std::string::npos);
  json body = json::parse(raw);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kNarrativeSystemPrompt));
  // The 5000-character edge list goes out uncut.
  EXPECT_EQ(body["messages"][1]["content"], "Topic: topic\n\nCausal edges:\n" + edges);
}

TEST_F(JudgeTest, RequestErrorsPassThroughUnchanged) {
  server_.script({{"status", 503}, {"body", "down"}});
  auto r = judge_lesson(config(), "d", "o");
  ASSERT_FALSE(r.ok());
  // An HTTP status error and an empty-choices error keep their own text and are not wrapped as a
  // judge's parse error.
  EXPECT_EQ(r.error().to_string(), "LLM API returned status 503 Service Unavailable");
  server_.script({{"body", "{\"choices\":[]}"}});
  auto p = judge_polarity(config(), "d", "o");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "No choices in LLM response");
}

}  // namespace
}  // namespace tarnwick::llm

#include <gtest/gtest.h>

#include "core/memory/causal.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::memory {
namespace {

using causal_testing::CausalTest;
using nlohmann::json;

class ReconstructLessonTest : public CausalTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing_support::FakeOpenAi>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    CausalTest::SetUp();
    server_->reset();
    e1_ = decision("1", "tune the parser", "parse errors gone", {.confidence = 0.8});
    chunk("d2", "ship release");
    e2_ = edge({.from = "o1", .to = "d2", .confidence = 0.6, .polarity = "positive"});
    decision("3", "unrelated thing", "nothing", {.confidence = 0.9});
  }
  llm::LlmConfig settings() const { return {server_->url(), "k", "m"}; }
  std::string header_and_lines() const {
    return "[bm25] Rudada subgraph for \"parser\" (2 edge(s), max 20):\n#" + std::to_string(e1_) +
           " caused conf=0.80 pol=? | \"tune the parser\" → \"parse errors gone\"\n#" +
           std::to_string(e2_) +
           " caused conf=0.60 pol=positive | \"parse errors gone\" → \"ship release\"\n";
  }
  size_t chat_requests() const { return server_->requests().size(); }
  void reply(const std::string& content) {
    server_->script({{"path", "/chat/completions"}, {"content", content}});
  }
  void fail() { server_->script({{"path", "/chat/completions"}, {"status", 500}}); }

  static inline std::unique_ptr<testing_support::FakeOpenAi> server_;
  int64_t e1_ = 0, e2_ = 0;
};

TEST_F(ReconstructLessonTest, SubgraphWithoutModel) {
  EXPECT_EQ(reconstruct_lesson(mem(), "parser"),
            header_and_lines() + "\n(configure TARNWICK_LLM_* for narrative reconstruction)\n");
  EXPECT_EQ(reconstruct_lesson(mem(), "quantum"),
            "[bm25] 📭 No recorded causal context found for \"quantum\".");
  EXPECT_EQ(reconstruct_lesson(mem(), "parser", 0),
            "[bm25] Rudada subgraph for \"parser\" (0 edge(s), max 0):\n"
            "\n(configure TARNWICK_LLM_* for narrative reconstruction)\n");
}

TEST_F(ReconstructLessonTest, EdgeLinesShareTheirBudgetByCharacters) {
  std::string e_acute, u_umlaut;
  for (int i = 0; i < 60; ++i) {
    e_acute += "é";
    u_umlaut += "ü";
  }
  const int64_t id = decision("4", "lexer " + e_acute, u_umlaut,
                              {.confidence = 0.5, .polarity = "mixed"});
  // The head takes 29 characters (with a one-digit id), so 81 remain: 40 for the decision and
  // 41 for the outcome, each cut to one character less followed by "…".
  ASSERT_LT(id, 10);
  const std::string head = "#" + std::to_string(id) + " caused conf=0.50 pol=mixed";
  const std::string line = head + " | \"lexer " + e_acute.substr(0, 33 * 2) + "…\" → \"" +
                           u_umlaut.substr(0, 40 * 2) + "…\"";
  EXPECT_EQ(reconstruct_lesson(mem(), "lexer"),
            "[bm25] Rudada subgraph for \"lexer\" (1 edge(s), max 20):\n" + line +
                "\n\n(configure TARNWICK_LLM_* for narrative reconstruction)\n");
}

TEST_F(ReconstructLessonTest, NarrativeAndAgreement) {
  reply("  Tuning the parser removed the errors.\n");
  reply("parser tuning removed errors");
  fail();
  reply("parser tuning removed errors");
  EXPECT_EQ(reconstruct_lesson_with_config(store(), "parser", 20, 3, settings()),
            header_and_lines() +
                "\nReconstructed lesson:\nTuning the parser removed the errors.\n"
                "\nreconstruction agreement (2 samples): 100%\n");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto first = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(first["temperature"], 0.0);
  EXPECT_NE(first["messages"][1]["content"].get<std::string>().find("Topic: parser\n\nCausal "
                                                                    "edges:\n#"),
            std::string::npos);
  EXPECT_NEAR(json::parse(requests[1]["body"].get<std::string>())["temperature"].get<double>(), 0.7,
              1e-6);
}

TEST_F(ReconstructLessonTest, LowAgreementWarns) {
  reply("lesson");
  reply("alpha beta");
  reply("gamma delta");
  reply("alpha gamma");
  // Pairs: {alpha,beta}/{gamma,delta} 0, {alpha,beta}/{alpha,gamma} 1/3, {gamma,delta}/{alpha,
  // gamma} 1/3: mean 2/9.
  const auto text = reconstruct_lesson_with_config(store(), "parser", 20, 3, settings());
  EXPECT_NE(text.find("\nreconstruction agreement (3 samples): 22%\n⚠️ low reconstruction "
                      "agreement — underlying memories may be unreliable\n"),
            std::string::npos)
      << text;
}

TEST_F(ReconstructLessonTest, FailuresAndCalibrationBounds) {
  struct Case {
    const char* name;
    std::vector<bool> replies;  // true: a narrative, false: a failure
    uint64_t calibrate;
    size_t requests;
    std::string tail;
  } cases[] = {
      {"first narrative fails",
       {false},
       5,
       1,
       "\n(narrative reconstruction failed — subgraph above is complete)\n"},
      {"calibrate 1 is off", {true}, 1, 1, "\nReconstructed lesson:\nok\n"},
      {"one sample back", {true, true, false, false}, 3, 4, "\nReconstructed lesson:\nok\n"},
      {"calibrate is capped", {}, 1000, 11, "\nreconstruction agreement (10 samples): 100%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    for (bool ok : c.replies) ok ? reply("ok") : fail();
    const auto text =
        reconstruct_lesson_with_config(store(), "parser", 20, c.calibrate, settings());
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    EXPECT_EQ(chat_requests(), c.requests);
  }
}

}  // namespace
}  // namespace tarnwick::memory

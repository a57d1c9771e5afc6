#include "cli/commands/distill/prediction_gap.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/core/distill/distill_fixture.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

using misc::NoveltyResult;
using ::tarnwick::distill::testing::DistillTest;

class PredictionGapTest : public DistillTest {
 protected:
  static NoveltyResult given() { return {{"from the graph"}, {"a warning"}, 0.45f, false}; }
};

TEST_F(PredictionGapTest, SurpriseAndVerdictFromThePrediction) {
  struct Case {
    const char* name;
    std::string prediction;
    std::string actual;
    float surprise;
    bool record;
    std::vector<std::string> predicted;
  };
  const Case cases[] = {
      {"same tokens", "Build passes quickly", "quickly, the build passes", 0.0f, false,
       {"Build passes quickly"}},
      {"no shared token", "tests fail", "deploy succeeded", 1.0f, true, {"tests fail"}},
      {"similarity exactly 0.5", "alpha bravo", "alpha bravo charlie delta", 0.5f, false,
       {"alpha bravo"}},
      {"empty prediction keeps the list", "", "deploy succeeded", 1.0f, true, {"from the graph"}},
      {"empty prediction, outcome without tokens", "", "...", 0.0f, false, {"from the graph"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script({{"content", c.prediction}});
    const NoveltyResult r = prediction_gap(given(), "ship \"it\" now", c.actual);
    EXPECT_EQ(r.surprise, c.surprise);
    EXPECT_EQ(r.should_record, c.record);
    EXPECT_EQ(r.predicted, c.predicted);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"a warning"});
  }
  const auto body = nlohmann::json::parse(server_->requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], kWorldModelPrompt);
  EXPECT_EQ(body["messages"][1]["content"],
            "Decision/action: \"ship \"it\" now\"\nPredict the most likely outcome:");
  EXPECT_EQ(body["max_tokens"], 80);
  EXPECT_EQ(body["temperature"], 0.0);
}

TEST_F(PredictionGapTest, NoSettingsFailureOrTimeoutLeaveTheResultAsItWas) {
  auto unchanged = [](const NoveltyResult& r) {
    EXPECT_EQ(r.predicted, std::vector<std::string>{"from the graph"});
    EXPECT_EQ(r.surprise, 0.45f);
    EXPECT_FALSE(r.should_record);
  };
  server_->script({{"status", 500}});
  unchanged(prediction_gap(given(), "d", "something else entirely"));

  setenv("TARNWICK_HTTP_TIMEOUT_SECS", "1", 1);
  server_->script({{"content", "late reply"}, {"delay", 2}});
  unchanged(prediction_gap(given(), "d", "something else entirely"));

  testing_support::clear_model_env();
  unchanged(prediction_gap(given(), "d", "something else entirely"));
  EXPECT_EQ(request_count("/chat/completions"), 2u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::distill

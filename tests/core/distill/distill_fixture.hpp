// A fresh file store plus one scripted model server per suite, with the chat and embedding
// settings pointing at it; helpers to log sessions and read what the model was asked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/distill/extract_items.hpp"
#include "core/store/sessions.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::distill::testing {

class DistillTest : public store::testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing_support::FakeOpenAi>();
    // Failed extractions are part of the tests; they must not wait through the backoff.
    set_retry_settings_for_testing(RetrySettings{std::chrono::milliseconds(1),
                                                 std::chrono::milliseconds(1),
                                                 std::chrono::milliseconds(0)});
  }
  static void TearDownTestSuite() {
    server_.reset();
    set_retry_settings_for_testing(std::nullopt);
  }

  void SetUp() override {
    StoreTest::SetUp();
    testing_support::clear_model_env();
    server_->reset();
    server_->set_default("/chat/completions", {{"content", "[]"}});
    setenv("TARNWICK_LLM_API", server_->url().c_str(), 1);
    setenv("TARNWICK_LLM_KEY", "k", 1);
    setenv("TARNWICK_EMBED_API", server_->url().c_str(), 1);
    setenv("TARNWICK_EMBED_KEY", "ek", 1);
    setenv("TARNWICK_EMBED_MODEL", "em", 1);
  }
  void TearDown() override { testing_support::clear_model_env(); }

  static llm::LlmConfig llm() { return {server_->url(), "k", "m"}; }

  // Logs the turns of one session; the embedding goes with turn 0.
  void log_session(int64_t session_id, const std::vector<Turn>& turns,
                   std::optional<std::vector<float>> embedding, int64_t event_time = 1700000000) {
    for (size_t i = 0; i < turns.size(); ++i) {
      const auto index = static_cast<int64_t>(i);
      auto st = store::insert_session_turn(
          store(), std::to_string(session_id) + ":" + std::to_string(i), session_id, index,
          turns[i].first, turns[i].second, event_time, i == 0 ? embedding : std::nullopt);
      ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
  }
  bool distilled(int64_t session_id) {
    return scalar("SELECT COUNT(*) FROM session_logs WHERE distilled_at IS NOT NULL AND "
                  "session_id = " +
                  std::to_string(session_id)) > 0;
  }
  // The user messages of the chat requests received so far.
  static std::vector<std::string> chat_user_messages() {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      const std::string path = r["path"];
      if (path.find("/chat/completions") == std::string::npos) continue;
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      out.push_back(body["messages"][1]["content"]);
    }
    return out;
  }
  static size_t request_count(const std::string& suffix) {
    size_t n = 0;
    for (const auto& r : server_->requests()) {
      const std::string path = r["path"];
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++n;
      }
    }
    return n;
  }

  static inline std::unique_ptr<testing_support::FakeOpenAi> server_;
};

}  // namespace tarnwick::distill::testing

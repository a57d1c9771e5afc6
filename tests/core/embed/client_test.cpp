#include "core/embed/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::embed {
namespace {

using nlohmann::json;
using testing_support::FakeOpenAi;

class EmbedClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_server_ = std::make_unique<FakeOpenAi>(); }
  static void TearDownTestSuite() { suite_server_.reset(); }
  void SetUp() override {
    testing_support::clear_model_env();
    server_.reset();
  }
  void TearDown() override { testing_support::clear_model_env(); }

  EmbedClient client() const { return EmbedClient(EmbedConfig{server_.url(), "ek", "em"}); }

  static inline std::unique_ptr<FakeOpenAi> suite_server_;
  FakeOpenAi& server_ = *suite_server_;
};

TEST_F(EmbedClientTest, ConfigFallsBackToTheChatSettings) {
  EXPECT_FALSE(config_from_env().has_value());
  setenv("TARNWICK_EMBED_API", "http://e", 1);
  setenv("DEEPSEEK_API_KEY", "d", 1);
  setenv("TARNWICK_LLM_MODEL", "chat-model", 1);
  EXPECT_FALSE(config_from_env().has_value()) << "an endpoint without any key setting";

  setenv("TARNWICK_LLM_KEY", "lk", 1);
  auto c = config_from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->api, "http://e");
  EXPECT_EQ(c->key, "lk");
  EXPECT_EQ(c->model, "text-embedding-3-small");

  unsetenv("TARNWICK_EMBED_API");
  setenv("TARNWICK_LLM_API", "http://l", 1);
  setenv("TARNWICK_EMBED_KEY", "ek", 1);
  setenv("TARNWICK_EMBED_MODEL", "em", 1);
  c = config_from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->api, "http://l");
  EXPECT_EQ(c->key, "ek");
  EXPECT_EQ(c->model, "em");
}

TEST_F(EmbedClientTest, EmptyEndpointInTheConfigFileCountsAsSet) {
  const std::string path = ::testing::TempDir() + "/tw_embed_cfg_" + std::to_string(getpid());
  std::ofstream(path) << R"({"TARNWICK_EMBED_API":"","TARNWICK_EMBED_KEY":"k"})";
  setenv("TARNWICK_CONFIG", path.c_str(), 1);
  setenv("TARNWICK_LLM_API", server_.url().c_str(), 1);
  auto c = config_from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->api, "");
  auto r = request_embedding(EmbedClient(*c), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kNetwork);
  EXPECT_EQ(server_.requests().size(), 0u);
  std::remove(path.c_str());
}

TEST_F(EmbedClientTest, SendsTheExactRequest) {
  EmbedClient c(EmbedConfig{server_.url() + "///", "ek", "em"});
  auto r = request_embedding(c, " caf\xC3\xA9\t\"x\" ");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/embeddings");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer ek");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], "{\"model\":\"em\",\"input\":\" caf\xC3\xA9\\t\\\"x\\\" \"}");
}

TEST_F(EmbedClientTest, ReplyDecoding) {
  struct Case {
    const char* name;
    json reply;
    std::optional<Vector> vector;
    std::string error;  // prefix, when no vector
  };
  const Case cases[] = {
      {"first of two",
       {{"body", R"({"data":[{"embedding":[1,0.5]},{"embedding":[9]}]})"}},
       Vector{1.0f, 0.5f},
       ""},
      {"array forms", {{"body", R"([[[[0.25,-2]]]])"}}, Vector{0.25f, -2.0f}, ""},
      {"empty vector", {{"body", R"({"data":[{"embedding":[]}],"model":"x"})"}}, Vector{}, ""},
      {"empty data", {{"body", R"({"data":[]})"}}, std::nullopt, "No embedding in API response"},
      {"missing data",
       {{"body", R"({"object":"list"})"}},
       std::nullopt,
       "error decoding response body: missing field `data`"},
      {"non-number",
       {{"body", R"({"data":[{"embedding":[1,"2"]}]})"}},
       std::nullopt,
       "error decoding response body: invalid type: string \"2\", expected f32"},
      {"bad later item",
       {{"body", R"({"data":[{"embedding":[1]},{}]})"}},
       std::nullopt,
       "error decoding response body: missing field `embedding`"},
      {"trailing text",
       {{"body", R"({"data":[]}])"}},
       std::nullopt,
       "error decoding response body: "},
      {"status 500",
       {{"status", 500}, {"json", {{"error", "boom"}}}},
       std::nullopt,
       "Embedding API returned status 500 Internal Server Error"},
      {"status 401",
       {{"status", 401}, {"reason", "Bad Key"}},
       std::nullopt,
       "Embedding API returned status 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(c.reply);
    auto r = request_embedding(client(), "t");
    if (c.vector) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.vector);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    }
  }
}

TEST_F(EmbedClientTest, UnsafeKeyOrModelIsRefusedBeforeAnyRequest) {
  for (const auto& cfg : {EmbedConfig{server_.url(), "k\r\nx: y", "m"},
                          EmbedConfig{server_.url(), "k", std::string("m\0x", 3)}}) {
    auto r = request_embedding(EmbedClient(cfg), "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(EmbedClientTest, FixedEightSecondLimitIgnoresTheChatTimeout) {
  setenv("TARNWICK_HTTP_TIMEOUT_SECS", "1", 1);
  server_.script({{"embedding", {1}}, {"delay", 1.5}});
  auto r = request_embedding(client(), "slow");
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  server_.script({{"embedding", {1}}, {"delay", 9.5}});
  clock::Timer timer;
  r = request_embedding(client(), "too slow");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kTimeout);
  EXPECT_GE(timer.elapsed_ms(), 7900.0);
  EXPECT_LT(timer.elapsed_ms(), 9400.0);
}

}  // namespace
}  // namespace tarnwick::embed

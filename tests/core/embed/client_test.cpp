/*
 * Tests the embedding client against a fake OpenAI-compatible server. It covers reading the config
 * from the environment with fallbacks to the chat settings, the exact request sent, how replies
 * are decoded and errors worded, agreement between the one-pass reader read_usual_reply and the
 * full parser, refusal of a bad key or model, and a fixed time limit. One FakeOpenAi serves the
 * whole suite, and each test resets it and clears the model environment variables.
 */
#include "core/embed/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::embed {
namespace {

using nlohmann::json;
using testing_support::FakeOpenAi;

class EmbedClientTest : public ::testing::Test {
 protected:
  // The server is created once for the suite. SetUp resets it so that scripts and logged requests
  // do not carry over between tests.
  static void SetUpTestSuite() { suite_server_ = std::make_unique<FakeOpenAi>(); }
  static void TearDownTestSuite() { suite_server_.reset(); }
  void SetUp() override {
    // Clearing the environment before and after each test keeps the variables set by one test out
    // of the next.
    testing_support::clear_model_env();
    server_.reset();
  }
  void TearDown() override { testing_support::clear_model_env(); }

  EmbedClient client() const { return EmbedClient(EmbedConfig{server_.url(), "ek", "em"}); }

  static inline std::unique_ptr<FakeOpenAi> suite_server_;
  // The reference is bound when each fixture is built, after SetUpTestSuite has created the
  // server.
  FakeOpenAi& server_ = *suite_server_;
};

TEST_F(EmbedClientTest, ConfigFallsBackToTheChatSettings) {
  EXPECT_FALSE(config_from_env().has_value());
  setenv("TARNWICK_EMBED_API", "http://e", 1);
  setenv("DEEPSEEK_API_KEY", "d", 1);
  setenv("TARNWICK_LLM_MODEL", "chat-model", 1);
  // DEEPSEEK_API_KEY and the chat model do not count as embedding settings here.
  EXPECT_FALSE(config_from_env().has_value()) << "an endpoint without any key setting";

  // With TARNWICK_LLM_KEY set, it becomes the key, and the model falls back to
  // text-embedding-3-small rather than the chat model.
  setenv("TARNWICK_LLM_KEY", "lk", 1);
  auto c = config_from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->api, "http://e");
  EXPECT_EQ(c->key, "lk");
  EXPECT_EQ(c->model, "text-embedding-3-small");

  // With the embedding endpoint unset, TARNWICK_LLM_API is used. The embedding-specific key and
  // model win over the chat ones.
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
  // The process id makes the temporary config file name unique.
  const std::string path = ::testing::TempDir() + "/tw_embed_cfg_" + std::to_string(getpid());
  std::ofstream(path) << R"({"TARNWICK_EMBED_API":"","TARNWICK_EMBED_KEY":"k"})";
  setenv("TARNWICK_CONFIG", path.c_str(), 1);
  // The chat endpoint points at a working server, but the empty endpoint in the file takes
  // precedence. The request fails with a network error and never reaches the server.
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
  // Trailing slashes on the base URL are dropped before "/embeddings" is appended.
  EmbedClient c(EmbedConfig{server_.url() + "///", "ek", "em"});
  auto r = request_embedding(c, " caf\xC3\xA9\t\"x\" ");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/embeddings");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer ek");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // The body is compact JSON with model before input. The UTF-8 bytes pass through raw, while the
  // tab and the quotes are escaped.
  EXPECT_EQ(reqs[0]["body"], "{\"model\":\"em\",\"input\":\" caf\xC3\xA9\\t\\\"x\\\" \"}");
}

TEST_F(EmbedClientTest, ReplyDecoding) {
  struct Case {
    const char* name;
    json reply;
    std::optional<Vector> vector;
    std::string error;  // prefix, when no vector
  };
  // Only the first item's embedding is used, a bare nested array is also accepted, and an empty
  // vector is valid. A status error reports the standard reason phrase, not the one the server
  // sent.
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
      // The error is checked by prefix, because parser messages may add position details.
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    }
  }
}

// Same outcome from the one-pass reader as from the complete parser: equal vectors bit for bit
// (a zero keeps its sign) or the same error.
void expect_same_as_full(const std::string& body) {
  // Long bodies are cut to 200 bytes in the trace.
  SCOPED_TRACE(body.size() > 200 ? body.substr(0, 200) + "…" : body);
  const auto quick = decode_reply(body);
  // Passing true forces the complete parser, so the two decode paths can be compared.
  const auto full = decode_reply(body, true);
  ASSERT_EQ(quick.ok(), full.ok());
  if (!full.ok()) {
    EXPECT_EQ(quick.error().to_string(), full.error().to_string());
    return;
  }
  ASSERT_EQ(quick->size(), full->size());
  for (size_t i = 0; i < full->size(); ++i) {
    // Comparing bit patterns tells -0 apart from 0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<uint32_t>((*quick)[i]), std::bit_cast<uint32_t>((*full)[i])) << i;
  }
}

// Returns depth opening brackets followed by as many closing ones, so nested(2) is "[[]]".
std::string nested(size_t depth) {
  std::string s(depth, '[');
  s.append(depth, ']');
  return s;
}

TEST(EmbedReply, OnePassReaderAgreesWithTheFullParser) {
  struct Case {
    std::string body;
    bool usual;  // read in one pass, not handed to the full parser
  };
  // The usual cases are a top-level object whose data array holds objects with a numeric
  // embedding, in any whitespace. The one-pass reader declines escapes, raw non-ASCII, control
  // characters, a byte-order mark, duplicate keys, malformed numbers, comments, deep nesting,
  // other shapes and empty input. For each of these the full parser decides, and both paths must
  // agree.
  const Case cases[] = {
      {R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.25,-1.5e-3,)"
       R"(7,-0,0.0,-0.0,1E2,3e+1,-2E-2]}],"model":"m","usage":{"prompt_tokens":3,)"
       R"("total_tokens":3},"ok":true,"x":null,"f":false,"n":[[],{},[1,{"a":[]}]]})",
       true},
      {" \t\r\n{ \"data\" : [ { \"embedding\" : [ 1 , 2 ] } , { \"embedding\" : [ ] } ] } \n",
       true},
      {R"({"data":[{"embedding":[]}]})", true},
      // Integers at and past the 64-bit limits, long fractions, tiny and huge exponents.
      {R"({"data":[{"embedding":[18446744073709551615,18446744073709551616,)"
       R"(-9223372036854775808,-9223372036854775809,0.1000000000000000055511151231257827,)"
       R"(1e-50,4e38,3.4028235677973366e38,1.401298464324817e-45,1e-320,-1e-400,)"
       R"(2.4703282292062327e-324,2.4703282292062328e-324]}]})",
       true},
      // Declined: the full parser decides (the same vector, or its error).
      {R"({"data":[{"embedding":[1e999]}]})", false},
      {R"({"data":[{"embedding":[1]}],"m":"caf\u00e9"})", false},
      {"{\"data\":[{\"embedding\":[1]}],\"m\":\"caf\xc3\xa9\"}", false},
      {"{\"data\":[{\"embedding\":[1]}],\"m\":\"a\x01\"}", false},
      {"\xef\xbb\xbf{\"data\":[{\"embedding\":[1]}]}", false},
      {R"({"data":[{"embedding":[1]}],"data":[])", false},
      {R"({"data":[{"embedding":[1],"embedding":[2]}]})", false},
      {R"({"data":[{"embedding":[1]},{}]})", false},
      {R"({"data":[{"embedding":[1]},{"embedding":[1,"2"]}]})", false},
      {R"({"data":[[[1]]]})", false},
      {R"([[[[0.25,-2]]]])", false},
      {R"({"data":[]})", false},
      {R"({"object":"list"})", false},
      {R"({"data":[{"embedding":[1]}]}])", false},
      {R"({"data":[{"embedding":[1,]}]})", false},
      {R"({"data":[{"embedding":[01]}]})", false},
      {R"({"data":[{"embedding":[1.]}]})", false},
      {R"({"data":[{"embedding":[.5]}]})", false},
      {R"({"data":[{"embedding":[+1]}]})", false},
      {R"({"data":[{"embedding":[1e]}]})", false},
      {R"({"data":[{"embedding":[-]}]})", false},
      {R"({"data":[{"embedding":[NaN]}]})", false},
      {R"({"data":[{"embedding":[1]}],"t":tru})", false},
      {R"({"data":[{"embedding":[1]}] /* note */})", false},
      {R"({"data":[{"embedding":[1]}])", false},
      {nested(40), false},
      {R"({"data":[{"embedding":[1]}],"d":)" + nested(40).append("}"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_usual_reply(c.body).has_value(), c.usual);
    expect_same_as_full(c.body);
  }

  // Random numbers in the forms servers print them.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const char* formats[] = {"%.6f", "%.9g", "%.17g", "%e", "%.3E", "%.0f", "%.25f"};
  for (int round = 0; round < 200; ++round) {
    std::string body = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)";
    for (int i = 0; i < 64; ++i) {
      char number[64];
      // rng() % 80 - 40 gives exponents from -40 to 39, so magnitudes run from tiny subnormal
      // floats to beyond the float range.
      const double x = unit(rng) * std::pow(10.0, static_cast<double>(rng() % 80) - 40.0);
      std::snprintf(number, sizeof number, formats[rng() % 7], x);
      if (i) body += ',';
      body += number;
    }
    body += R"(]}],"model":"m"})";
    // Every such body has the usual shape and must be read in one pass.
    ASSERT_TRUE(read_usual_reply(body).has_value()) << body;
    expect_same_as_full(body);
  }
}

TEST_F(EmbedClientTest, UnsafeKeyOrModelIsRefusedBeforeAnyRequest) {
  // A key containing CR LF and a model with an embedded NUL are both rejected with
  // kInvalidArgument. The explicit length 3 keeps the NUL inside the string.
  for (const auto& cfg : {EmbedConfig{server_.url(), "k\r\nx: y", "m"},
                          EmbedConfig{server_.url(), "k", std::string("m\0x", 3)}}) {
    auto r = request_embedding(EmbedClient(cfg), "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(EmbedClientTest, FixedEightSecondLimitIgnoresTheChatTimeout) {
  // The chat timeout is set to 1 second, yet a 1.5 second reply still succeeds, so that setting is
  // not applied here.
  setenv("TARNWICK_HTTP_TIMEOUT_SECS", "1", 1);
  server_.script({{"embedding", {1}}, {"delay", 1.5}});
  auto r = request_embedding(client(), "slow");
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  // A 9.5 second delay passes the 8 second limit. The elapsed-time bounds allow some slack around
  // 8 seconds.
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

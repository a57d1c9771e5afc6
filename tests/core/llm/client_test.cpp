/*
 * Drives the chat client against a local FakeOpenAi server that records each request and answers
 * with queued scripted replies. The tests cover the exact request, reply decoding, fence
 * stripping, settings from the environment, timeouts, and the refusal of unsafe settings and
 * redirects. LlmClientTest shares one server per suite and clears the model settings around every
 * test, because tests change them with setenv. Tests that count requests call server_.reset()
 * first.
 */
#include "core/llm/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::llm {
namespace {

using nlohmann::json;
using testing_support::FakeOpenAi;

class LlmClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::clear_model_env(); }
  void TearDown() override { testing_support::clear_model_env(); }

  LlmConfig config() const { return LlmConfig{server_.url(), "sk-test", "m1"}; }

  // GoogleTest runs SetUpTestSuite before it builds any fixture, so the server_ reference below
  // binds to a live server.
  static void SetUpTestSuite() { suite_server_ = std::make_unique<FakeOpenAi>(); }
  static void TearDownTestSuite() { suite_server_.reset(); }

  static inline std::unique_ptr<FakeOpenAi> suite_server_;
  FakeOpenAi& server_ = *suite_server_;
};

TEST_F(LlmClientTest, SendsTheExactRequest) {
  server_.reset();
  // The base URL's trailing slashes still yield the path /chat/completions.
  LlmConfig cfg{server_.url() + "//", "sk-test", "deepseek-chat"};
  auto r = chat(cfg, "sys \"quoted\"\n", "user \xC3\xA9 \x01 /", 100, 0.0f, 5);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "ok");
  json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"],
            "{\"model\":\"deepseek-chat\",\"messages\":[{\"role\":\"system\",\"content\":"
            "\"sys \\\"quoted\\\"\\n\"},{\"role\":\"user\",\"content\":\"user \xC3\xA9 \\u0001 "
            "/\"}],\"max_tokens\":100,\"temperature\":0.0}");
}

TEST(LlmRequestBody, TemperatureIsTheShortestFloatText) {
  struct Case {
    float t;
    const char* text;
  };
  // Each temperature is the shortest text for the float, with .0 kept on whole numbers and
  // exponent form for tiny values; NaN and infinity are not JSON numbers and become null.
  const Case cases[] = {{0.0f, "0.0"},     {0.2f, "0.2"},
                        {0.7f, "0.7"},     {1.0f, "1.0"},
                        {1e-7f, "1e-7"},   {std::numeric_limits<float>::quiet_NaN(), "null"},
                        {INFINITY, "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chat_request_body("m", "s", "u", 7, c.t),
              std::string("{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},"
                          "{\"role\":\"user\",\"content\":\"u\"}],\"max_tokens\":7,"
                          "\"temperature\":") +
                  c.text + "}");
  }
}

TEST_F(LlmClientTest, ConfigComesFromSettingsWithFallbacks) {
  // The endpoint is required even when keys are set. TARNWICK_LLM_KEY wins over DEEPSEEK_API_KEY,
  // and the model defaults to deepseek-chat until TARNWICK_LLM_MODEL is set; with the first key
  // unset, the second key is used.
  EXPECT_FALSE(config_from_env().has_value());
  setenv("TARNWICK_LLM_KEY", "k", 1);
  setenv("DEEPSEEK_API_KEY", "d", 1);
  EXPECT_FALSE(config_from_env().has_value()) << "no endpoint, whatever the keys";

  setenv("TARNWICK_LLM_API", "http://api", 1);
  auto c = config_from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->api, "http://api");
  EXPECT_EQ(c->key, "k");
  EXPECT_EQ(c->model, "deepseek-chat");

  unsetenv("TARNWICK_LLM_KEY");
  setenv("TARNWICK_LLM_MODEL", "m2", 1);
  c = config_from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->key, "d");
  EXPECT_EQ(c->model, "m2");

  // An empty DEEPSEEK_API_KEY is no key.
  setenv("DEEPSEEK_API_KEY", "", 1);
  EXPECT_FALSE(config_from_env().has_value());
  unsetenv("DEEPSEEK_API_KEY");
  EXPECT_FALSE(config_from_env().has_value());
}

TEST_F(LlmClientTest, TimeoutSettingAcceptsOnlyPositiveDecimalNumbers) {
  struct Case {
    const char* value;
    uint64_t secs;
  };
  // Only digits with at most one leading plus and a value above zero are accepted; anything else
  // falls back to 8. 18446744073709551615 is the largest uint64_t, so one more overflows and is
  // rejected.
  const Case cases[] = {{"30", 30},
                        {"+30", 30},
                        {"0", 8},
                        {"-1", 8},
                        {"30s", 8},
                        {" 30", 8},
                        {"+", 8},
                        {"", 8},
                        {"++3", 8},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 8}};
  EXPECT_EQ(http_timeout_secs(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TARNWICK_HTTP_TIMEOUT_SECS", c.value, 1);
    EXPECT_EQ(http_timeout_secs(), c.secs);
  }
}

TEST_F(LlmClientTest, StatusOutside2xxIsReportedWithTheStandardPhrase) {
  struct Case {
    int status;
    const char* sent_reason;
    const char* error;
  };
  // The error uses the standard phrase for the code and never the server's reason text; a code
  // without a phrase reads <unknown status code>. 304 is outside 2xx, so it is an error too.
  const Case cases[] = {
      {401, "Go Away", "LLM API returned status 401 Unauthorized"},
      {429, "Slow Down", "LLM API returned status 429 Too Many Requests"},
      {500, "Oops", "LLM API returned status 500 Internal Server Error"},
      {599, "Whatever", "LLM API returned status 599 <unknown status code>"},
      {304, "Not Modified", "LLM API returned status 304 Not Modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.script({{"status", c.status},
                    {"reason", c.sent_reason},
                    {"json", {{"error", {{"message", "bad"}}}}}});
    auto r = chat(config(), "s", "u", 10, 0.0f, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kHttp);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(LlmClientTest, ReplyDecoding) {
  struct Case {
    const char* name;
    json reply;
    std::optional<std::string> text;  // nullopt: the error must start with `error`
    std::string error;
  };
  // A "body" case scripts the raw response, and a "content" case scripts only the assistant text.
  // Decoding is strict: a null content, a missing role, a duplicate member, trailing text or a bad
  // later choice each fail the whole reply, even though only the first choice is used and its
  // content is trimmed.
  const Case cases[] = {
      {"extra members ignored, first choice used",
       {{"body",
         R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":" one ","x":1},"finish_reason":"stop"},{"message":{"role":"assistant","content":"two"}}],"usage":{}})"}},
       "one",
       ""},
      {"empty choices",
       {{"body", R"({"choices":[]})"}},
       std::nullopt,
       "No choices in LLM response"},
      {"null content",
       {{"body", R"({"choices":[{"message":{"role":"a","content":null}}]})"}},
       std::nullopt,
       "error decoding response body: "},
      {"missing role",
       {{"body", R"({"choices":[{"message":{"content":"x"}}]})"}},
       std::nullopt,
       "error decoding response body: missing field `role`"},
      {"missing choices",
       {{"body", R"({"data":[]})"}},
       std::nullopt,
       "error decoding response body: missing field `choices`"},
      {"bad later choice",
       {{"body", R"({"choices":[{"message":{"role":"a","content":"x"}},{"message":1}]})"}},
       std::nullopt,
       "error decoding response body: "},
      {"duplicate member",
       {{"body", R"({"choices":[],"choices":[]})"}},
       std::nullopt,
       "error decoding response body: duplicate field `choices`"},
      {"trailing text",
       {{"body", R"({"choices":[]} x)"}},
       std::nullopt,
       "error decoding response body: "},
      {"not json", {{"body", "Internal error"}}, std::nullopt, "error decoding response body: "},
      {"fenced content",
       {{"content", "```json\n{\"polarity\": \"positive\"}\n```"}},
       "{\"polarity\": \"positive\"}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(c.reply);
    auto r = chat(config(), "s", "u", 10, 0.0f, 5);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.ok());
      // rfind(prefix, 0) == 0 is a starts-with check, so only the start of the message is pinned.
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    }
  }
}

TEST(LlmFence, StripsOnlyTheFenceAndWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A fence opening with a bare or lowercase json tag is removed whole; other tags such as python
  // or JSON lose only the backticks. A closing fence with no opening one is kept, and nested
  // fences with white space around them are peeled down to {}.
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\nline of text\n```", "line of text"},
      {"```python\nprint()\n```", "python\nprint()"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"text then ```", "text then ```"},
      {"\xE3\x80\x80```json```json\n{}\n``````\xC2\xA0", "{}"},
      {"```", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_code_fence(c.in), c.out);
  }
}

TEST_F(LlmClientTest, CompleteHonoursTheTimeoutSetting) {
  // The reply waits 3 seconds against a 1 second limit, so the call must fail with kTimeout; 2500
  // ms leaves room over the limit and still sits under the delay.
  server_.script({{"content", "late"}, {"delay", 3}});
  setenv("TARNWICK_HTTP_TIMEOUT_SECS", "1", 1);
  clock::Timer timer;
  auto r = complete(config(), "s", "u", 10, 0.0f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kTimeout) << r.error().to_string();
  EXPECT_LT(timer.elapsed_ms(), 2500.0);

  server_.script({{"content", "slow but fine"}, {"delay", 1.2}});
  // +5 parses to 5 seconds, which is longer than the 1.2 second delay, so complete_blocking
  // succeeds.
  setenv("TARNWICK_HTTP_TIMEOUT_SECS", "+5", 1);
  r = complete_blocking(config(), "s", "u", 10, 0.0f);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "slow but fine");
}

TEST_F(LlmClientTest, UnsafeSettingsAreRefusedBeforeAnyRequest) {
  server_.reset();
  // Line breaks in the key or the model are refused with kInvalidArgument before anything is sent.
  const LlmConfig bad_key{server_.url(), "k\r\nX-Injected: 1", "m"};
  const LlmConfig bad_model{server_.url(), "k", "m\nx"};
  for (const auto& cfg : {bad_key, bad_model}) {
    auto r = chat(cfg, "s", "u", 10, 0.0f, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
  }
  // Non-HTTP schemes, an empty endpoint and text that is not a URL all fail as kNetwork, and the
  // request count below shows that none reached the server.
  for (const char* api : {"file:///etc", "ftp://127.0.0.1:1", "", "not a url"}) {
    SCOPED_TRACE(api);
    auto r = chat(LlmConfig{api, "k", "m"}, "s", "u", 10, 0.0f, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kNetwork);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(LlmClientTest, RedirectsAreBoundedAndNeverCarryTheKeyElsewhere) {
  FakeOpenAi other("127.0.0.2");
  server_.reset();
  // A 307 to the second server's address is followed with the Location path kept, but the
  // Authorization header is left off there.
  server_.script({{"status", 307},
                  {"headers", {{"Location", other.url() + "/v1/chat/completions"}}},
                  {"body", ""}});
  auto r = chat(config(), "s", "u", 10, 0.0f, 5);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  json reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));

  // The same host keeps the key; a sixth redirect is refused.
  server_.reset();
  // Six same-host redirects: the client sends six requests that all carry the key, then refuses to
  // follow the sixth 307, so it follows at most five.
  for (int i = 0; i < 6; ++i) {
    server_.script(
        {{"status", 307},
         {"headers",
          {{"Location", server_.url() + "/r" + std::to_string(i) + "/chat/completions"}}},
         {"body", ""}});
  }
  r = chat(config(), "s", "u", 10, 0.0f, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kNetwork);
  reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[5]["headers"]["authorization"], "Bearer sk-test");
}

}  // namespace
}  // namespace tarnwick::llm

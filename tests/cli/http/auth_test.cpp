/*
 * Tests the bearer-token helpers: parsing an Authorization value, comparing two tokens, wrapping a
 * handler so it runs only with the right token, a header-only guard that checks just that some
 * token is presented, and the builder of refusal responses. The parsing table fixes the accepted
 * syntax: the scheme in any letter case, then exactly one space, then the rest with its trailing
 * blanks trimmed. run() builds a GET /metrics request, feeds it to a handler and returns whatever
 * response the handler passed to its callback.
 */
#include "cli/http/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::cli::http_auth {
namespace {

// A token of nullopt means the value must be rejected, while an empty string means it is accepted
// with an empty token, so these are two different outcomes.
TEST(BearerToken, ReadsTheSchemeAndTrimsTheToken) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"lower case", "bearer tok", "tok"},
      {"capitals", "BEARER tok", "tok"},
      {"mixed case", "BeArEr tok", "tok"},
      {"two spaces and trailing blanks", "Bearer  tok \t ", "tok"},
      {"space inside the token is kept", "Bearer to k", "to k"},
      {"empty token", "Bearer ", ""},
      {"tab instead of the space", "Bearer\ttok", std::nullopt},
      {"scheme with a letter more", "Bearerx tok", std::nullopt},
      {"scheme alone", "Bearer", std::nullopt},
      {"another scheme", "Basic tok", std::nullopt},
      {"non-ASCII byte", "Bearer t\xc3\xb6k", std::nullopt},
      {"control byte", "Bearer t\x01k", std::nullopt},
      {"leading space", " Bearer tok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = bearer_token(c.value);
    // ASSERT rather than EXPECT, so that *got and *c.token below are dereferenced only when both
    // hold a value.
    ASSERT_EQ(got.has_value(), c.token.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.token);
    }
  }
}

// The wrong tokens differ at the first byte, at the last byte, by one byte fewer and by one byte
// more, so a comparison that stops early or compares only a common prefix fails at least one of
// them.
TEST(TokensEqual, NeedsTheSameLengthAndEveryByte) {
  EXPECT_TRUE(tokens_equal("secret-token", "secret-token"));
  EXPECT_FALSE(tokens_equal("xecret-token", "secret-token"));
  EXPECT_FALSE(tokens_equal("secret-tokex", "secret-token"));
  EXPECT_FALSE(tokens_equal("secret-toke", "secret-token"));
  EXPECT_FALSE(tokens_equal("secret-token!", "secret-token"));
}

// The callback writes into out by reference, so a handler that answered only after returning would
// leave out default-constructed; 11 is the version number for HTTP/1.1.
http::Response run(const http::Handler& handler, std::optional<std::string> authorization) {
  auto req = std::make_shared<http::Request>(http::bhttp::verb::get, "/metrics", 11);
  if (authorization) req->set(http::bhttp::field::authorization, *authorization);
  http::Response out;
  handler(req, [&](http::Response res) { out = std::move(res); });
  return out;
}

// Four bad values are tried: no header, a token one byte short, one byte extra, and a different
// scheme; each must get the identical 401 with a plain Bearer challenge and the same body.
TEST(RequireBearer, RefusesWithOneAnswerAndNeverRunsTheHandler) {
  int calls = 0;
  const auto guarded = require_bearer("the-token", [&](http::RequestPtr, http::Respond respond) {
    ++calls;
    respond(http::text_response(200, "reached"));
  });
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("Bearer the-toke"),
        std::optional<std::string>("Bearer the-tokeX"),
        std::optional<std::string>("Token the-token")}) {
    const auto res = run(guarded, bad);
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res[http::bhttp::field::www_authenticate], "Bearer");
    EXPECT_EQ(res[http::bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "unauthorized: missing or invalid bearer token");
  }
  // A count still at zero shows that refusals come before the handler instead of replacing an
  // answer it already gave.
  EXPECT_EQ(calls, 0);
  // A lower-case scheme, extra spaces after it and trailing spaces are all accepted, as in the
  // parsing table, so the handler runs exactly once.
  EXPECT_EQ(run(guarded, std::string("bearer   the-token  ")).body(), "reached");
  EXPECT_EQ(calls, 1);
}

// Only presence is checked here: "Bearer anyone" passes although no expected token was given,
// while a missing header, another scheme or a tab after the scheme is refused with the given body.
TEST(BearerPresentGuard, RefusesOnlyWhenNoTokenIsPresented) {
  const auto guard = bearer_present_guard("no token");
  http::RequestHeader header;
  // One header object is reused, and the empty case comes first while no Authorization field
  // exists yet; later cases overwrite the field with set().
  for (const char* bad : {"", "Basic abc", "Bearer\tabc"}) {
    SCOPED_TRACE(bad);
    if (*bad) header.set(http::bhttp::field::authorization, bad);
    const auto refusal = guard(header);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->result_int(), 401u);
    EXPECT_EQ(refusal->body(), "no token");
  }
  header.set(http::bhttp::field::authorization, "Bearer anyone");
  EXPECT_FALSE(guard(header).has_value());
}

// A value containing CR LF cannot be sent as a header line, so the builder answers 500 instead of
// the requested 401.
TEST(UnauthorizedResponse, AnInvalidHeaderValueBecomes500) {
  const auto ok = unauthorized_response(401, "WWW-Authenticate", "Bearer", "no");
  EXPECT_EQ(ok.result_int(), 401u);
  EXPECT_EQ(ok["WWW-Authenticate"], "Bearer");
  const auto bad = unauthorized_response(401, "WWW-Authenticate", "Bearer\r\nX: y", "no");
  EXPECT_EQ(bad.result_int(), 500u);
}

}  // namespace
}  // namespace tarnwick::cli::http_auth

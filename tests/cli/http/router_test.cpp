/*
 * Tests Router: exact-path routes bound to one method, routes for any method, prefix mounts with
 * their own body limit, merging routers, decisions made from the headers alone, and guards.
 * route() dispatches a whole request and returns the answer its handler gives synchronously.
 * admit() is the header-only decision taken for a connection, and the last two tests check that
 * dispatch() reaches the same decisions when handed a complete request.
 */
#include "cli/http/router.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli::http {
namespace {

Handler answer(std::string text) {
  return [text](RequestPtr, Respond respond) { respond(text_response(200, text)); };
}

Response route(const Router& router, bhttp::verb method, const std::string& target) {
  auto req = std::make_shared<Request>(method, target, 11);
  Response out;
  router.dispatch(req, [&](Response res) { out = std::move(res); });
  return out;
}

// Paths match exactly after the query is removed, case-sensitively and with no trailing-slash
// folding. HEAD is answered by the GET route, a known path with another method gets 405, and an
// unknown path gets 404. A mount matches its own prefix and anything under it after a '/', but not
// "/agentsx". merge() brings over both the routes and the mount of the other router.
TEST(Router, ExactPathsHeadMethodsAndMounts) {
  Router router;
  router.add("/health", bhttp::verb::get, answer("ok"));
  router.add_any("/mcp", answer("mcp"));
  Router other;
  other.add("/metrics", bhttp::verb::get, answer("metrics"));
  // 64 is the body limit for requests under this mount; body_limit() reports it for any such path,
  // while paths outside mounts get kMaxBodyBytes.
  other.mount("/agents", answer("sync"), 64);
  router.merge(std::move(other));

  struct Case {
    bhttp::verb method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {bhttp::verb::get, "/health", 200, "ok"},
      {bhttp::verb::get, "/health?probe=1", 200, "ok"},
      {bhttp::verb::head, "/health", 200, "ok"},  // the connection drops the body
      {bhttp::verb::post, "/health", 405, ""},
      {bhttp::verb::get, "/health/", 404, ""},
      {bhttp::verb::get, "/Health", 404, ""},
      {bhttp::verb::delete_, "/mcp", 200, "mcp"},
      {bhttp::verb::get, "/metrics", 200, "metrics"},
      {bhttp::verb::put, "/agents/a/refs/heads/main", 200, "sync"},
      {bhttp::verb::get, "/agents", 200, "sync"},
      {bhttp::verb::get, "/agentsx", 404, ""},
      {bhttp::verb::get, "/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = route(router, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
  // The 405 lists GET and HEAD because HEAD is served by the GET route.
  EXPECT_EQ(route(router, bhttp::verb::post, "/health")[bhttp::field::allow], "GET, HEAD");
  EXPECT_EQ(router.body_limit("/agents/a/objects/x"), 64u);
  EXPECT_EQ(router.body_limit("/mcp"), kMaxBodyBytes);
}

// A whole request handed to dispatch() meets the same decisions as one read from a connection.
TEST(Router, AdmittingMountDecidesBeforeServing) {
  Router router;
  router.mount("/agents", [](const RequestHeader& header) {
    Admission a;
    // With a reply set, DELETE is answered with "no" and serve is never reached for it.
    if (header.method() == bhttp::verb::delete_) a.reply = text_response(401, "no");
    a.body_limit = 4;
    a.too_large = [] { return text_response(413, "too big"); };
    a.serve = [](std::shared_ptr<Request> req, Respond respond) {
      respond(text_response(200, "got " + std::move(req->body())));
    };
    return a;
  });
  const auto send = [&](bhttp::verb method, std::string body) {
    auto req = std::make_shared<Request>(method, "/agents/a", 11);
    req->body() = std::move(body);
    Response out;
    router.dispatch(req, [&](Response res) { out = std::move(res); });
    return out;
  };
  // "abcd" is exactly 4 bytes, the limit, so it is served; "abcde" is 5 bytes, one over, so
  // dispatch answers with the 413 from too_large instead of calling serve.
  EXPECT_EQ(send(bhttp::verb::put, "abcd").body(), "got abcd");
  EXPECT_EQ(send(bhttp::verb::put, "abcde").body(), "too big");
  EXPECT_EQ(send(bhttp::verb::delete_, "").body(), "no");
  RequestHeader header;
  header.target("/agents?x=1");
  // The query is stripped before matching, so "/agents?x=1" reaches the mount and admit returns
  // its Admission.
  EXPECT_TRUE(router.admit(header).has_value());
  header.target("/agentsx");  // no route: refused at the headers
  const auto unknown = router.admit(header);
  // For an unknown path admit still returns an Admission, carrying the 404 as its reply rather
  // than returning no value.
  ASSERT_TRUE(unknown && unknown->reply);
  EXPECT_EQ(unknown->reply->result_int(), 404u);
}

// A guard decides at the headers for a connection and again for a whole request; it belongs to
// its method, so another method still gets 405.
TEST(Router, GuardsRefuseAtTheHeadersAndBeforeTheHandler) {
  Router router;
  int served = 0;
  // A guard returns nullopt to let a request through, or a response to refuse it.
  const Guard deny_x = [](const RequestHeader& header) -> std::optional<Response> {
    if (header.count("X-Deny") == 0) return std::nullopt;
    return text_response(401, "denied");
  };
  router.add(
      "/metrics", bhttp::verb::get,
      [&](RequestPtr, Respond respond) {
        ++served;
        respond(text_response(200, "metrics"));
      },
      chain_guards([](const RequestHeader&) { return std::optional<Response>(); }, deny_x));
  RequestHeader header;
  header.method(bhttp::verb::head);
  header.target("/metrics?x=1");
  // HEAD with a query on the GET route and no X-Deny header: this plain route has nothing to
  // refuse, and admit returns no value, whereas the mount above returned its Admission.
  EXPECT_FALSE(router.admit(header).has_value());
  header.set("X-Deny", "1");
  const auto refused = router.admit(header);
  ASSERT_TRUE(refused && refused->reply);
  EXPECT_EQ(refused->reply->body(), "denied");
  // X-Deny is still set, yet POST gets 405: the method check comes before the guard of the GET
  // route.
  header.method(bhttp::verb::post);
  const auto other_method = router.admit(header);
  ASSERT_TRUE(other_method && other_method->reply);
  EXPECT_EQ(other_method->reply->result_int(), 405u);

  auto req = std::make_shared<Request>(bhttp::verb::get, "/metrics", 11);
  req->set("X-Deny", "1");
  Response out;
  router.dispatch(req, [&](Response res) { out = std::move(res); });
  // dispatch applies the same guard to a complete request.
  EXPECT_EQ(out.body(), "denied");
  req->method(bhttp::verb::post);
  router.dispatch(req, [&](Response res) { out = std::move(res); });
  EXPECT_EQ(out.result_int(), 405u);
  // Neither the guard refusal nor the 405 reached the handler; only the final request without
  // X-Deny does.
  EXPECT_EQ(served, 0);
  EXPECT_EQ(route(router, bhttp::verb::get, "/metrics").body(), "metrics");
}

}  // namespace
}  // namespace tarnwick::cli::http

/*
 * Sends single HTTP requests to serve() from a table of methods, headers and bodies, checking the
 * status, a fragment of the body, and headers that must or must not appear. The Echo handler
 * answers every JSON-RPC request with the method it received. It also counts how many handlers the
 * factory builds, so the test can tell which requests got past the header and JSON checks to the
 * protocol layer. No initialize is needed before other requests, and no response carries a session
 * id.
 */
#include "cli/mcp/http_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwick::cli::mcp {
namespace {

namespace bhttp = http::bhttp;

class Echo final : public ServerHandler {
 public:
  // Each construction bumps the shared counter that the final check reads.
  explicit Echo(std::atomic<int>& made) { ++made; }
  Outcome handle(const Message& request, RequestContext&) override {
    return nlohmann::json{{"method", request.method}};
  }
};

struct Case {
  const char* name;
  bhttp::verb method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned status;
  // The fragment is searched for with find, so an empty string matches any body.
  std::string expect;  // a part of the body
};

TEST(HttpTransport, Table) {
  const std::vector<std::pair<std::string, std::string>> ok_headers = {
      {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  // with() starts from the accepted headers, overwrites any header of the same name and appends
  // the rest, so each row changes just what it names.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = ok_headers;
    for (auto& e : extra) {
      bool replaced = false;
      for (auto& o : h) {
        if (o.first == e.first) {
          o.second = e.second;
          replaced = true;
        }
      }
      if (!replaced) h.push_back(e);
    }
    return h;
  };
  const std::string request = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
  // Only the five 200 rows build a handler. Notifications and client responses get 202, and GET
  // and DELETE get 405. A request gets 406 unless it accepts both JSON and event-stream, with
  // case, order and parameters ignored. Non-JSON bodies get 415. Unknown protocol versions, parse
  // errors, batches and non-objects get 400.
  const Case cases[] = {
      {"request, no initialize first", bhttp::verb::post, ok_headers, request, 200,
       R"({"id":3,"jsonrpc":"2.0","result":{"method":"tools/list"}})"},
      {"known protocol version", bhttp::verb::post, with({{"MCP-Protocol-Version", "2025-06-18"}}),
       request, 200, "tools/list"},
      {"session id is ignored", bhttp::verb::post, with({{"Mcp-Session-Id", "abc"}}), request, 200,
       "tools/list"},
      {"accept in another order with parameters", bhttp::verb::post,
       with({{"Accept", "text/event-stream;q=0.5 , APPLICATION/JSON"}}), request, 200, ""},
      {"json with charset", bhttp::verb::post,
       with({{"Content-Type", "application/json; charset=utf-8"}}), request, 200, ""},
      {"notification", bhttp::verb::post, ok_headers,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"client response", bhttp::verb::post, ok_headers, R"({"jsonrpc":"2.0","id":1,"result":{}})",
       202, ""},
      {"GET", bhttp::verb::get, ok_headers, "", 405, ""},
      {"DELETE", bhttp::verb::delete_, ok_headers, "", 405, ""},
      {"json only", bhttp::verb::post, with({{"Accept", "application/json"}}), request, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"no accept", bhttp::verb::post, {{"Content-Type", "application/json"}}, request, 406, ""},
      {"text body", bhttp::verb::post, with({{"Content-Type", "text/plain"}}), request, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"unknown protocol version", bhttp::verb::post, with({{"MCP-Protocol-Version", "1.0"}}),
       request, 400, "Unsupported protocol version"},
      {"malformed JSON", bhttp::verb::post, ok_headers, "{", 400, "-32700"},
      {"batch", bhttp::verb::post, ok_headers, " [" + request + "]", 400, "-32600"},
      {"no JSON-RPC message", bhttp::verb::post, ok_headers, "42", 400, "-32600"},
  };
  auto pool = std::make_shared<BlockingPool>(1);
  std::atomic<int> made{0};
  // The factory makes a new handler on every call rather than returning a shared one, which the
  // final count relies on.
  const SessionFactory factory = [&]() -> std::shared_ptr<ServerHandler> {
    return std::make_shared<Echo>(made);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 11 is the version field for HTTP/1.1.
    http::Request req{c.method, "/mcp", 11};
    for (const auto& [name, value] : c.headers) req.set(name, value);
    req.body() = c.body;
    const auto res = serve(req, factory, pool);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    EXPECT_NE(res.body().find(c.expect), std::string::npos) << res.body();
    // No response, success or failure, may carry an Mcp-Session-Id header.
    EXPECT_EQ(res.find("Mcp-Session-Id"), res.end());
    if (c.status == 405) {
      EXPECT_EQ(res[bhttp::field::allow], "POST");
    }
    // Both results and 400 errors, including JSON-RPC error objects, go out with a JSON content
    // type.
    if (c.status == 200 || c.status == 400) {
      EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    }
  }
  // One handler per request that reached the protocol layer, none shared.
  EXPECT_EQ(made.load(), 5);
}

}  // namespace
}  // namespace tarnwick::cli::mcp

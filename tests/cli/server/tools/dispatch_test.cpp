/*
 * Drives dispatch_request directly against a MemoryServer and a session built for each test, and
 * checks the JSON-RPC results and errors it returns for initialize, the fixed-answer methods,
 * tools/list and tools/call. The call helper wraps a method and its params into a Message and a
 * RequestContext. The result and error helpers then unwrap the Outcome variant. Tool calls reach
 * stub ToolOperations installed through ScopedToolOperations. calls_recorded reads the
 * process-wide metrics registry to see which calls were counted.
 */
#include "cli/server/tools/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "cli/server/memory_server.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/log.hpp"
#include "tests/cli/server/capture_stderr.hpp"

namespace tarnwick::cli::server::tools {
namespace {

using nlohmann::json;

class DispatchTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server and session, so client info stored by an earlier initialize
  // cannot leak into the next test.
  void SetUp() override {
    // A label of its own, so this suite's metrics are told apart from other suites'.
    server_ = std::make_shared<MemoryServer>(nullptr, "dispatch-test");
    session_ = mcp::Session::create(server_, std::make_shared<mcp::BlockingPool>(2));
  }

  // Every request carries id 1 and this test's session. Params default to null, so calling with no
  // argument sends a request that has no params at all, which tools/call rejects below.
  mcp::Outcome call(const std::string& method, json params = nullptr) {
    mcp::Message m{method, std::move(params), 1, false};
    mcp::RequestContext ctx{session_.get(), 1};
    return dispatch_request(*server_, m, ctx);
  }
  // On an RpcError this records a non-fatal failure naming the method and message, then returns a
  // null json. The test keeps going and its later comparisons fail too, instead of the test
  // throwing from std::get.
  json result(const std::string& method, json params = nullptr) {
    auto o = call(method, std::move(params));
    EXPECT_TRUE(std::holds_alternative<json>(o))
        << method << ": " << std::get<mcp::RpcError>(o).message;
    return std::holds_alternative<json>(o) ? std::get<json>(o) : json();
  }
  // This mirrors result. If a JSON result arrives instead of an error, it fails with the result's
  // dump and returns code 0 with an empty message, which no assertion in this suite expects.
  mcp::RpcError error(const std::string& method, json params = nullptr) {
    auto o = call(method, std::move(params));
    EXPECT_TRUE(std::holds_alternative<mcp::RpcError>(o))
        << method << ": " << std::get<json>(o).dump();
    return std::holds_alternative<mcp::RpcError>(o) ? std::get<mcp::RpcError>(o)
                                                    : mcp::RpcError{0, ""};
  }
  // Adds up request counts over every registry key whose first element is this suite's label. The
  // registry is shared and cumulative, so tests compare against an earlier reading rather than an
  // absolute number.
  uint64_t calls_recorded() {
    uint64_t n = 0;
    for (const auto& [key, count] : observability::metrics_registry().snapshot().requests) {
      if (std::get<0>(key) == "dispatch-test") n += count;
    }
    return n;
  }

  std::shared_ptr<MemoryServer> server_;
  std::shared_ptr<mcp::Session> session_;
};

// Each version in the first five cases is echoed back unchanged. A version with a trailing space,
// an unknown version or a missing one gets the server default, and the log warns about the
// fallback.
TEST_F(DispatchTest, InitializeNegotiatesTheVersion) {
  struct Case {
    json requested;
    const char* answered;
    bool warns;
  };
  const Case cases[] = {
      {"2024-11-05", "2024-11-05", false}, {"2025-03-26", "2025-03-26", false},
      {"2025-06-18", "2025-06-18", false}, {"2025-11-25", "2025-11-25", false},
      {"2026-07-28", "2026-07-28", false}, {"2025-06-18 ", "2025-11-25", true},
      {"1999-01-01", "2025-11-25", true},  {nullptr, "2025-11-25", true},
  };
  // The fallback warning is logged at warn level, so the filter must pass that level for the
  // captured stderr to contain it.
  ASSERT_TRUE(log::set_filter("warn"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.dump());
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // A null requested value means the field is left out entirely, not sent as null.
    if (!c.requested.is_null()) params["protocolVersion"] = c.requested;
    // Capture starts just before the request and is read just after it, so only this request's log
    // output is checked.
    testing::CaptureStderr err;
    json r = result("initialize", params);
    std::string logged = err.text();
    // Comparing dumped text pins the whole result, including key order, the empty tools capability
    // and serverInfo.
    EXPECT_EQ(r.dump(), std::string(R"~({"capabilities":{"tools":{}},"protocolVersion":")~") +
                            c.answered +
                            R"~(","serverInfo":{"name":"tarnwick-mcp","version":"1.0.0"}})~");
    EXPECT_EQ(logged.find("falling back to server default") != std::string::npos, c.warns)
        << logged;
    EXPECT_EQ(session_->client_info(), params);  // kept by the layer, replaced each time
  }
}

// The fixed methods answer with empty lists or an empty object whatever params they get, and a
// cursor changes nothing. Every method in the loop, including ones the protocol defines, fails
// with JSON-RPC method-not-found (-32601), and the message is the method name itself.
TEST_F(DispatchTest, FixedAnswersAndUnknownMethods) {
  EXPECT_EQ(result("ping").dump(), "{}");
  EXPECT_EQ(result("prompts/list", {{"cursor", "x"}}).dump(), R"~({"prompts":[]})~");
  EXPECT_EQ(result("resources/list").dump(), R"~({"resources":[]})~");
  EXPECT_EQ(result("resources/templates/list").dump(), R"~({"resourceTemplates":[]})~");
  EXPECT_EQ(result("completion/complete").dump(), R"~({"completion":{"values":[]}})~");
  for (const char* m : {"logging/setLevel", "prompts/get", "resources/read", "resources/subscribe",
                        "resources/unsubscribe", "tasks/get", "tasks/list", "tasks/result",
                        "tasks/cancel", "server/discover", "no/such-method"}) {
    SCOPED_TRACE(m);
    auto e = error(m);
    EXPECT_EQ(e.code, -32601);
    EXPECT_EQ(e.message, m);
  }
}

// The cursor is ignored: the result holds only the tools key, so it has no nextCursor, and it
// dumps the same with or without a cursor. Indices 15 and 16 are the last two of the 17 tools in
// name order.
TEST_F(DispatchTest, ToolsListHasAllToolsInOnePage) {
  json r = result("tools/list", {{"cursor", "abc"}});
  ASSERT_EQ(r.size(), 1u);  // no nextCursor
  ASSERT_EQ(r.at("tools").size(), 17u);
  EXPECT_EQ(r["tools"][15]["name"], "trace_cause");
  EXPECT_EQ(r["tools"][16]["name"], "trace_cause_chain");
  EXPECT_EQ(result("tools/list").dump(), r.dump());
}

// Stubs for three tools count their runs. Every malformed call below must run no stub and add no
// metric. The three well-formed calls each run once and are counted once.
TEST_F(DispatchTest, ToolCallRoutingAndErrors) {
  std::atomic<int> ran{0};
  ToolOperations ops;
  ops.search_facts = [&](const MemoryPtr&, const SearchFactsParams&) {
    ++ran;
    return std::string("facts");
  };
  ops.prediction_report = [&](const MemoryPtr&, const NoParams&) {
    ++ran;
    return std::string("report");
  };
  ops.record_decision = [&](const MemoryPtr&, const RecordDecisionParams&) {
    ++ran;
    return std::string("rec");
  };
  // ops is moved into the scope guard here and is not used again.
  ScopedToolOperations scoped(std::move(ops));
  const uint64_t before = calls_recorded();

  // Tool lookup is exact: a different case, an empty name or a trailing space all miss and give
  // invalid params (-32602).
  for (const char* name : {"Search_Facts", "", "search_facts "}) {
    SCOPED_TRACE(name);
    auto e = error("tools/call", {{"name", name}});
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, "tool not found");
  }
  // Arguments that do not decode come back as an error result, not a JSON-RPC error.
  for (json params : {json{{"name", "record_decision"}},
                      json{{"name", "record_decision"}, {"arguments", json::object()}}}) {
    EXPECT_EQ(
        result("tools/call", params).dump(),
        R"~({"content":[{"text":"failed to deserialize parameters: missing field `decision`","type":"text"}],"isError":true})~");
  }
  // A task field on a known tool is refused as invalid params. The same field on an unknown tool
  // gives internal error (-32603), not "tool not found".
  auto task =
      error("tools/call",
            {{"name", "search_facts"}, {"arguments", json::object()}, {"task", {{"ttl", 1000}}}});
  EXPECT_EQ(task.code, -32602);
  EXPECT_EQ(task.message, "Tool does not support task-based invocation");
  auto unknown_task = error("tools/call", {{"name", "nope"}, {"task", json::object()}});
  EXPECT_EQ(unknown_task.code, -32603);
  EXPECT_EQ(unknown_task.message, "Task processing not implemented");
  // A non-string name, an arguments array and a request with no params are all invalid params, not
  // error results.
  EXPECT_EQ(error("tools/call", {{"name", 5}}).code, -32602);
  EXPECT_EQ(error("tools/call", {{"name", "search_facts"}, {"arguments", json::array()}}).code,
            -32602);
  EXPECT_EQ(error("tools/call").code, -32602);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(calls_recorded(), before);  // nothing counted for calls that never ran

  // prediction_report takes NoParams, so missing arguments and even an ill-typed limit still reach
  // the stub.
  EXPECT_EQ(result("tools/call", {{"name", "prediction_report"}}).dump(),
            R"~({"content":[{"text":"report","type":"text"}],"isError":false})~");
  EXPECT_EQ(result("tools/call", {{"name", "prediction_report"},
                                  {"arguments", {{"limit", "x"}}}})["content"][0]["text"],
            "report");
  // Null arguments decode like an empty object for search_facts, which has no required field.
  EXPECT_EQ(result("tools/call",
                   {{"name", "search_facts"}, {"arguments", nullptr}})["content"][0]["text"],
            "facts");
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(calls_recorded(), before + 3);
}

}  // namespace
}  // namespace tarnwick::cli::server::tools

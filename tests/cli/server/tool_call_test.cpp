/*
 * Tests of run_tool_call, each built the same way: a ToolOperations set with stub lambdas is
 * installed through ScopedToolOperations, a MemoryServer with no memory and its own label is made,
 * and one call is run for a parameter type. Each test checks the JSON result, whether the stub
 * ran, and the change in the process-wide request metrics. Those metrics are keyed by server
 * label, tool name and status. Every test reads them before and after the call and compares the
 * difference, so counts left by other tests do not matter.
 */
#include "cli/server/tool_call.hpp"

#include <gtest/gtest.h>

#include "cli/server/memory_server.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/log.hpp"
#include "tests/cli/server/capture_stderr.hpp"

namespace tarnwick::cli::server {
namespace {

using nlohmann::json;
using namespace tools;

// Per-status request counts for one label and tool; each count stays 0 when the registry has no
// entry for it.
struct Recorded {
  uint64_t ok = 0;
  uint64_t error = 0;
};

// Looks up both status keys in a fresh snapshot of the shared registry, so it also works before
// the pair's first call, when neither key exists yet.
Recorded recorded(std::string_view label, std::string_view tool) {
  auto d = observability::metrics_registry().snapshot();
  Recorded r;
  if (auto it = d.requests.find(std::make_tuple(label, tool, std::string_view("ok")));
      it != d.requests.end())
    r.ok = it->second;
  if (auto it = d.requests.find(std::make_tuple(label, tool, std::string_view("error")));
      it != d.requests.end())
    r.error = it->second;
  return r;
}

// Runs one call for parameter type P and fails the test if the result is an RpcError. In that case
// it returns a null json, so later EXPECTs fail instead of throwing.
template <class P>
json run(const MemoryServer& server, std::optional<json> args) {
  CallContext ctx{&server, std::move(args), nullptr};
  auto out = run_tool_call<P>(std::move(ctx));
  EXPECT_TRUE(std::holds_alternative<json>(out));
  return std::holds_alternative<json>(out) ? std::get<json>(out) : json();
}

// Only an answer that begins with the mark is an error. An empty answer, other marks, and a mark
// after a space or newline all count as ok.
TEST(ToolCall, StatusComesFromTheAnswersFirstThreeBytes) {
  struct Case {
    std::string answer;
    const char* status;
  };
  const Case cases[] = {
      {"❌", "error"},         {"❌ Failed to record: disk", "error"},
      {"\xE2\x9D", "ok"},     {"", "ok"},
      {" ❌ late mark", "ok"}, {"⚠️ careful", "ok"},
      {"📭 nothing", "ok"},    {"\n❌", "ok"},
  };
  MemoryServer server(nullptr, "status-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(answer_status(c.answer), c.status);
    // The operations are rebuilt in each iteration so the stub returns the answer of the current
    // case.
    ToolOperations ops;
    ops.search_facts = [&](const MemoryPtr&, const SearchFactsParams&) { return c.answer; };
    ScopedToolOperations scoped(std::move(ops));
    Recorded before = recorded("status-test", "search_facts");
    // An empty object decodes for SearchFactsParams, so every case reaches the stub.
    json r = run<SearchFactsParams>(server, json::object());
    // The answer travels unchanged and is never flagged as a protocol-level error.
    EXPECT_EQ(r, (json{{"content", json::array({json{{"type", "text"}, {"text", c.answer}}})},
                       {"isError", false}}));
    Recorded after = recorded("status-test", "search_facts");
    // Each call adds exactly one to one status: ok grows by 1 and error by 0, or the reverse.
    EXPECT_EQ(after.ok - before.ok, std::string_view(c.status) == "ok" ? 1u : 0u);
    EXPECT_EQ(after.error - before.error, std::string_view(c.status) == "error" ? 1u : 0u);
  }
}

// search_limit starts at 99, so seeing nullopt afterwards proves the stub ran and received an
// absent limit.
TEST(ToolCall, WrappersFillTheTwoDefaultsAndPassTheRestThrough) {
  std::optional<uint64_t> cf_limit;
  std::optional<bool> apply;
  std::optional<uint64_t> search_limit{99};
  ToolOperations ops;
  ops.counterfactual_query = [&](const MemoryPtr&, const CounterfactualParams& p) {
    cf_limit = p.limit;
    return std::string("cf");
  };
  ops.resolve_updates = [&](const MemoryPtr&, const ResolveUpdatesParams& p) {
    apply = p.apply;
    return std::string("ru");
  };
  ops.search_causal = [&](const MemoryPtr&, const SearchCausalParams& p) {
    search_limit = p.limit;
    return std::string("sc");
  };
  ScopedToolOperations scoped(std::move(ops));
  MemoryServer server(nullptr, "defaults-test");

  run<CounterfactualParams>(server, json{{"decision", "a"}, {"alternative", "b"}});
  // A missing limit and an explicit null both become 5, while an explicit 0 is kept as 0.
  EXPECT_EQ(cf_limit, std::optional<uint64_t>(5));
  run<CounterfactualParams>(server,
                            json{{"decision", "a"}, {"alternative", "b"}, {"limit", nullptr}});
  EXPECT_EQ(cf_limit, std::optional<uint64_t>(5));
  run<CounterfactualParams>(server, json{{"decision", "a"}, {"alternative", "b"}, {"limit", 0}});
  EXPECT_EQ(cf_limit, std::optional<uint64_t>(0));
  run<ResolveUpdatesParams>(server, json::object());
  EXPECT_EQ(apply, std::optional<bool>(false));
  run<ResolveUpdatesParams>(server, json{{"apply", true}});
  EXPECT_EQ(apply, std::optional<bool>(true));
  // Other defaults belong to the operations: absence is passed on.
  run<SearchCausalParams>(server, std::nullopt);
  EXPECT_EQ(search_limit, std::nullopt);
}

// The integer query fails to decode, so the call returns the JSON-RPC invalid-params code with the
// decoder's message. The stub does not run and neither counter moves.
TEST(ToolCall, DecodeFailureIsAProtocolErrorAndRunsNothing) {
  bool ran = false;
  ToolOperations ops;
  ops.search_memory = [&](const MemoryPtr&, const SearchMemoryParams&) {
    ran = true;
    return std::string("x");
  };
  ScopedToolOperations scoped(std::move(ops));
  MemoryServer server(nullptr, "decode-test");
  Recorded before = recorded("decode-test", "search_memory");
  auto out = run_tool_call<SearchMemoryParams>(CallContext{&server, json{{"query", 3}}, nullptr});
  ASSERT_TRUE(std::holds_alternative<mcp::RpcError>(out));
  EXPECT_EQ(std::get<mcp::RpcError>(out).code, -32602);
  EXPECT_EQ(std::get<mcp::RpcError>(out).message,
            "failed to deserialize parameters: invalid type: integer `3`, expected a string");
  EXPECT_FALSE(ran);
  Recorded r = recorded("decode-test", "search_memory");
  // The sum of both statuses must be unchanged, which shows a decode failure is counted under
  // neither.
  EXPECT_EQ(r.ok + r.error, before.ok + before.error);
  // Extra members are ignored.
  run<SearchMemoryParams>(server, json{{"query", "x"}, {"verbose", true}});
  EXPECT_TRUE(ran);
}

// An empty operation set makes the NoParams call answer kUnavailableAnswer, and that answer is
// counted as an error for prediction_report. The argument it is given is ignored.
TEST(ToolCall, UnwiredOperationAnswersWithAnError) {
  ScopedToolOperations scoped(ToolOperations{});
  MemoryServer server(nullptr, "unwired-test");
  uint64_t before = recorded("unwired-test", "prediction_report").error;
  json r = run<NoParams>(server, json{{"anything", 1}});
  EXPECT_EQ(r["content"][0]["text"], kUnavailableAnswer);
  EXPECT_EQ(recorded("unwired-test", "prediction_report").error, before + 1);
}

// Under the warn filter no tool call line appears but the error is still counted. Under info, one
// line carries tool, status, latency_ms and server in that order.
TEST(ToolCall, LogsOneInfoEventWithFieldsInOrder) {
  ToolOperations ops;
  ops.trace_cause = [](const MemoryPtr&, const TraceCauseParams&) { return std::string("❌ nope"); };
  ScopedToolOperations scoped(std::move(ops));
  MemoryServer server(nullptr, "mcp-stdio");
  std::string quiet;
  {
    ASSERT_TRUE(log::set_filter("warn"));
    testing::CaptureStderr err;
    Recorded before = recorded("mcp-stdio", "trace_cause");
    run<TraceCauseParams>(server, json{{"outcome_description", "x"}});
    // The captured text is copied inside the block, before the capture object is destroyed.
    quiet = err.text();
    EXPECT_EQ(recorded("mcp-stdio", "trace_cause").error, before.error + 1);  // counted either way
  }
  EXPECT_EQ(quiet.find("tool call"), std::string::npos);
  ASSERT_TRUE(log::set_filter("info"));
  testing::CaptureStderr err;
  run<TraceCauseParams>(server, json{{"outcome_description", "x"}});
  std::string line = err.text();
  // The filter goes back to warn before any check, so a failing EXPECT cannot leave later tests
  // logging at info.
  ASSERT_TRUE(log::set_filter("warn"));
  EXPECT_NE(line.find("INFO tarnwick_cli::server: tool call tool=trace_cause status=error "
                      "latency_ms=0 server=mcp-stdio"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace tarnwick::cli::server

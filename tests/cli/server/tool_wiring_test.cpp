// Tool calls through the request handler reach the real memory operations on a private store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/server/memory_server.hpp"
#include "cli/server/tool_call.hpp"
#include "cli/server/tools/dispatch.hpp"
#include "core/memory/memory.hpp"
#include "core/observability/metrics.hpp"
#include "core/store/pool.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::cli::server {
namespace {

using nlohmann::json;

// Each test gets its own in-memory store behind a real Memory and MemoryServer. Calls go through
// dispatch_request like a client request would.
class ToolWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clear_model_env();
    auto store = store::open_in_memory();
    ASSERT_TRUE(store.ok()) << store.error().message();
    // The Memory gets the stdio label, but the server gets kLabel, and metrics are keyed by the
    // server's label, which is why errors_recorded looks up kLabel.
    memory_ = std::make_shared<memory::Memory>(*store, std::string(kStdioServerLabel));
    server_ = std::make_unique<MemoryServer>(memory_, kLabel);
  }

  // The text of the one content item of a tools/call result; fails the test on anything else.
  std::string call(const std::string& tool, json arguments = json::object()) {
    mcp::Message m{"tools/call", {{"name", tool}, {"arguments", std::move(arguments)}}, 1, false};
    mcp::RequestContext ctx{nullptr, 1};
    auto out = tools::dispatch_request(*server_, m, ctx);
    // An RpcError means dispatch or decoding failed. The test records the failure and returns an
    // empty string, so the caller's prefix checks fail as well.
    if (!std::holds_alternative<json>(out)) {
      ADD_FAILURE() << tool << ": " << std::get<mcp::RpcError>(out).message;
      return "";
    }
    const json& r = std::get<json>(out);
    EXPECT_EQ(r["isError"], false) << r.dump();
    EXPECT_EQ(r["content"].size(), 1u) << r.dump();
    return r["content"][0]["text"].get<std::string>();
  }

  // Returns 0 when the registry has no error entry yet for this tool, so a first failure shows as
  // a change from 0 to 1.
  uint64_t errors_recorded(std::string_view tool) {
    auto d = observability::metrics_registry().snapshot();
    auto it = d.requests.find(std::make_tuple(kLabel, tool, std::string_view("error")));
    return it == d.requests.end() ? 0 : it->second;
  }

  static constexpr std::string_view kLabel = "wiring-test";
  std::shared_ptr<memory::Memory> memory_;
  std::unique_ptr<MemoryServer> server_;
};

// If text is shorter than prefix, compare looks at all of text, gets a nonzero result and returns
// false.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ToolWiringTest, RecordedDecisionIsFoundByTheOtherTools) {
  const std::string recorded =
      call("record_decision", {{"decision", "switched the queue to batch writes"},
                               {"outcome", "nightly outage from lock contention"},
                               {"relation", "caused"},
                               {"task_tag", "deploy"},
                               {"confidence_source", "user_feedback"},
                               {"context", "prod cluster"},
                               {"influenced_by", json::array()}});
  // The confidence source arrives in its own slot (0.95), not mixed up with the context.
  ASSERT_TRUE(starts_with(recorded,
                          "✅ Recorded: [deploy] switched the queue to batch writes →(caused)→ "
                          "nightly outage from lock contention (confidence: 0.95, id: "))
      << recorded;
  // For an answer ending in "id: 17)", at points just after "id: " and the substring runs up to
  // ")", which gives "17" and the edge mark "(#17)". rfind takes the last "id: ".
  const size_t at = recorded.rfind("id: ") + 4;
  const std::string id = recorded.substr(at, recorded.find(')', at) - at);
  const std::string edge = "(#" + id + ")";

  // The search answer must cite the edge recorded above by its mark.
  const std::string found = call("search_memory", {{"query", "batch writes"}});
  EXPECT_TRUE(starts_with(found, "[unified/")) << found;
  EXPECT_NE(found.find(edge), std::string::npos) << found;

  // The cached graph serves the trace: it already holds the edge recorded above.
  const std::string traced = call("trace_cause", {{"outcome_description", "lock contention"}});
  EXPECT_TRUE(starts_with(traced, "[hippocampus/reverse/")) << traced;
  EXPECT_NE(traced.find("\"switched the queue to batch writes\""), std::string::npos) << traced;

  // A counterfactual verdict (limit filled in by the wrapper) lands in the ledger the report reads;
  // the report ignores whatever arguments it is given.
  ASSERT_TRUE(starts_with(call("record_decision", {{"decision", "kept single writes"},
                                                   {"outcome", "steady nights"},
                                                   {"relation", "enabled"},
                                                   {"task_tag", "deploy"}}),
                          "✅ Recorded: [deploy] kept single writes →(enabled)→ steady nights "
                          "(confidence: 0.60, id: "));
  // The comparison needs both decisions, so the second one is recorded first.
  const std::string compared = call(
      "counterfactual_query",
      {{"decision", "switched the queue to batch writes"}, {"alternative", "kept single writes"}});
  EXPECT_FALSE(starts_with(compared, "❌")) << compared;
  // The string limit would fail to decode for a tool that takes a numeric limit. Here the report
  // ignores it, and the one pending entry is the counterfactual verdict from just above.
  const std::string report = call("prediction_report", {{"limit", "ignored"}});
  EXPECT_TRUE(starts_with(report, "📐 Prediction ledger: 0 resolved / 1 pending\n")) << report;

  // The edge id reaches invalidate_decision as a number, and the write is seen by the next call.
  const std::string invalidated =
      call("invalidate_decision", {{"edge_id", std::stoll(id)}, {"reason", "wrong tag"}});
  EXPECT_TRUE(starts_with(invalidated, "✅ Invalidated edge #" + id + ":")) << invalidated;
  EXPECT_NE(invalidated.find("(reason: wrong tag)"), std::string::npos) << invalidated;
  // Invalidating the same edge again, with no reason given, reports that it was already
  // invalidated.
  EXPECT_TRUE(starts_with(call("invalidate_decision", {{"edge_id", std::stoll(id)}}),
                          "❌ Edge #" + id + " was already invalidated"));
}

TEST_F(ToolWiringTest, OptionalValuesReachTheirOwnSlots) {
  // Scope and confidence are distinct optional slots; an integer confidence is a float.
  EXPECT_TRUE(starts_with(
      call("record_fact",
           {{"key", "editor"}, {"value", "vim"}, {"scope", "agent"}, {"confidence", 1}}),
      "✅ Recorded fact: [agent] editor = \"vim\" (confidence: 1.00, id: "));
  // Absent scope and replace_same_key take the operation's defaults: user, and keep the others.
  EXPECT_TRUE(starts_with(call("record_fact", {{"key", "editor"}, {"value", "emacs"}}),
                          "✅ Recorded fact: [user] editor = \"emacs\" (confidence: 0.80, id: "));
  // Called with no arguments, it lists recent facts. There are two because the second record_fact
  // kept the first value for the same key.
  const std::string listed = call("search_facts");
  EXPECT_TRUE(starts_with(listed, "[list] 2 most recent fact(s):")) << listed;
  // Filtering by the agent scope leaves only the first fact, so only vim is found.
  const std::string agent_only = call("search_facts", {{"query", "editor"}, {"scope", "agent"}});
  EXPECT_NE(agent_only.find("vim"), std::string::npos) << agent_only;
  EXPECT_EQ(agent_only.find("emacs"), std::string::npos) << agent_only;
}

// Each failing operation answers with ordinary content that call checks has isError false. The
// error counter still grows by one because the answer starts with the error mark.
TEST_F(ToolWiringTest, OperationFailuresComeBackAsOrdinaryResults) {
  const struct {
    const char* tool;
    json arguments;
    const char* answer;
  } cases[] = {
      {"search_facts",
       {{"scope", "team"}},
       "❌ Invalid scope 'team' — use one of: user, session, agent"},
      {"search_memory",
       {{"query", "x"}, {"detail_level", "l9"}},
       "❌ Invalid detail_level 'l9' — use one of: l0, l1, l2"},
      {"invalidate_pattern", {{"edge_id", 424242}}, "❌ Pattern edge #424242 not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const uint64_t before = errors_recorded(c.tool);
    EXPECT_EQ(call(c.tool, c.arguments), c.answer);
    EXPECT_EQ(errors_recorded(c.tool), before + 1);
  }
}

// A server with no memory answers kUnavailableAnswer as a normal JSON result, not as an RpcError.
TEST(ToolWiring, ServerWithoutMemoryAnswersUnavailable) {
  MemoryServer server(nullptr, "wiring-null-test");
  auto out = run_tool_call<NoParams>(CallContext{&server, std::nullopt, nullptr});
  ASSERT_TRUE(std::holds_alternative<json>(out));
  EXPECT_EQ(std::get<json>(out)["content"][0]["text"], kUnavailableAnswer);
}

}  // namespace
}  // namespace tarnwick::cli::server

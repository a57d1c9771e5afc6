/*
 * Tests the route helpers of the HTTP server: topk parsing, query-string decoding, the recall
 * audit listing, the recall trace JSON, the readiness, metrics and health answers, and the choice
 * of sync root directory. The RouteStore fixture opens an in-memory store and a Memory over it
 * named "mcp-http", the server value that the audit rows later show. exec() runs raw SQL on a
 * connection checked out from the store, to seed or to break tables.
 */
#include "cli/http/routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/mcp/jsonrpc.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/record_fact.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// Absent, empty or unparsable values give the default 10, a leading '+' is accepted and '-' is
// not, and parsed values are clamped to 1..50, so "0" gives 1 and "51" gives 50. The first
// 20-digit number still fits in uint64 and is clamped to 50, while the second overflows, counts as
// unparsable and gives 10, as does a trailing space.
TEST(Topk, DefaultAndClamp) {
  struct Case {
    std::optional<std::string> value;
    uint64_t limit;
  };
  const Case cases[] = {{std::nullopt, 10},
                        {"", 10},
                        {"0", 1},
                        {"51", 50},
                        {"+7", 7},
                        {"-3", 10},
                        {"abc", 10},
                        {"12345678901234567890", 50},
                        {"99999999999999999999", 10},
                        {"7 ", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(parse_topk(c.value), c.limit);
  }
}

TEST(QueryString, DecodesFormPairs) {
  // '+' and %20 both decode to a space, a repeated key keeps its last value, a key without '='
  // maps to an empty string, and a malformed escape such as "%zz" stays as written.
  const auto q = parse_query_string("query=a+b%20c&topk=5&flag&query=z%C3%A9&bad=%zz");
  EXPECT_EQ(q.at("query"), "z\xc3\xa9");
  EXPECT_EQ(q.at("topk"), "5");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at("bad"), "%zz");
  EXPECT_EQ(parse_query_string("query=a+b%20c").at("query"), "a b c");
  // Empty input gives an empty map, not a single empty key.
  EXPECT_TRUE(parse_query_string("").empty());
}

class RouteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_NO_LLM_POLARITY", "1", 1);
    auto s = store::open_in_memory();
    ASSERT_TRUE(s.ok());
    state_.store = *s;
    state_.memory = std::make_shared<memory::Memory>(*s, "mcp-http");
  }
  Status exec(const std::string& sql) {
    auto conn = store::checkout_connection(state_.store);
    if (!conn.ok()) return conn.error();
    return (*conn)->exec(sql);
  }
  RouteState state_;
};

// 150 rows go in in one transaction and the listing must hold only the newest 100, newest first,
// so ids 150 down to 51. Row 150 has a NULL task_tag and a latency of 3, and row 149 has
// seeds_json that is not JSON, which must come out as null instead of breaking the listing.
TEST_F(RouteStore, AuditListingIsTheNewestHundredWithSortedKeys) {
  // With no rows the listing is the single key "recalls" holding an empty array.
  EXPECT_EQ(debug_recalls_json(read_recall_audit(state_.store)), R"({"recalls":[]})");
  std::string sql = "BEGIN;";
  for (int i = 1; i <= 150; ++i) {
    sql +=
        "INSERT INTO recall_audit (created_at, query, task_tag, server, mode, seeds_json, "
        "activated_nodes, max_hop, results_json, latency_ms, result_count) VALUES (" +
        std::to_string(1000 + i) + ", 'q" + std::to_string(i) + "', " +
        (i == 150 ? "NULL" : "'tag'") + ", 'mcp-http', 'bm25', " +
        (i == 149 ? "'not json'" : "'[{\"id\":\"x\"}]'") + ", 2, 1, '[]', " +
        (i == 150 ? "3" : "1.25") + ", 0);";
  }
  sql += "COMMIT;";
  ASSERT_TRUE(exec(sql).ok());
  const auto json = nlohmann::json::parse(debug_recalls_json(read_recall_audit(state_.store)));
  const auto& rows = json.at("recalls");
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().at("id"), 150);
  EXPECT_EQ(rows.back().at("id"), 51);
  EXPECT_TRUE(rows[0].at("task_tag").is_null());
  EXPECT_TRUE(rows[1].at("seeds").is_null());
  EXPECT_EQ(rows[2].at("seeds"), nlohmann::json::parse(R"([{"id":"x"}])"));
  EXPECT_EQ(rows[0].at("results"), nlohmann::json::array());

  // The raw text shows the keys in sorted order, seeds_json and results_json emitted as the
  // embedded JSON keys seeds and results, and the latency of 3 printed as 3.0.
  const std::string text = debug_recalls_json(read_recall_audit(state_.store));
  EXPECT_EQ(text.rfind(R"({"recalls":[{"activated_nodes":2,"created_at":1150,"id":150,)"
                       R"("latency_ms":3.0,"max_hop":1,"mode":"bm25","query":"q150",)"
                       R"("result_count":0,"results":[],"seeds":[{"id":"x"}],)",
                       0),
            0u)
      << text.substr(0, 300);
  EXPECT_NE(text.find(R"("server":"mcp-http","task_tag":null})"), std::string::npos);

  // Once the table is gone the read fails, and the listing becomes an object holding only an
  // "error" key.
  ASSERT_TRUE(exec("DROP TABLE recall_audit").ok());
  const auto failed = nlohmann::json::parse(debug_recalls_json(read_recall_audit(state_.store)));
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_EQ(failed.size(), 1u);
}

TEST_F(RouteStore, RecallTraceListsFactsAndEdgesByRank) {
  // Even an empty query against an empty store yields the full fixed set of keys, in this sorted
  // order.
  const auto empty = recall_trace_json(*state_.memory, "", 10);
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"activated_nodes", "hop_counts_surfaced", "latency_ms",
                                            "max_hop", "mode", "query", "results", "seeds"}));
  EXPECT_EQ(empty.at("results"), nlohmann::json::array());

  // record_fact reports success with a message starting with the check mark; the fact then
  // surfaces with key "fact:1" and content in the form [source] key = "value".
  const std::string stored =
      memory::record_fact(*state_.memory, "deploy.target", "blue cluster", "agent");
  ASSERT_EQ(stored.rfind("✅", 0), 0u) << stored;
  const auto facts = recall_trace_json(*state_.memory, "blue cluster", 10);
  ASSERT_EQ(facts.at("results").size(), 1u) << facts.dump();
  EXPECT_EQ(facts.at("results")[0].at("content"), "[agent] deploy.target = \"blue cluster\"");
  EXPECT_EQ(facts.at("results")[0].at("key"), "fact:1");

  // The decision adds a causal edge, which the trace must list as "causal:1" among results whose
  // ranks never decrease.
  memory::record_decision(*state_.memory, "deploy to blue cluster", "rollout went smoothly",
                          "caused", "ops");
  const auto trace = recall_trace_json(*state_.memory, "blue cluster", 10);
  const auto& results = trace.at("results");
  ASSERT_FALSE(results.empty());
  uint64_t last = 0;
  bool edge = false;
  for (const auto& r : results) {
    EXPECT_GE(r.at("rank").get<uint64_t>(), last);
    last = r.at("rank").get<uint64_t>();
    if (r.at("key") == "causal:1") {
      edge = true;
      EXPECT_EQ(r.at("content"), "\"deploy to blue cluster\" →(caused)→ \"rollout went smoothly\"");
    }
  }
  EXPECT_TRUE(edge) << trace.dump();
  // In the dumped text each result starts with its content key, matching sorted key order.
  EXPECT_NE(mcp::dump(trace).find(R"("results":[{"content":)"), std::string::npos);

  // The recall_trace_json calls were recorded in the audit, so the newest row holds the last
  // query, the server name of the Memory and a null task tag.
  const auto audit = nlohmann::json::parse(debug_recalls_json(read_recall_audit(state_.store)));
  EXPECT_EQ(audit.at("recalls")[0].at("query"), "blue cluster");
  EXPECT_EQ(audit.at("recalls")[0].at("server"), "mcp-http");
  EXPECT_TRUE(audit.at("recalls")[0].at("task_tag").is_null());
}

TEST_F(RouteStore, ReadinessAndMetricsFollowTheStore) {
  // While the store is usable readiness is a 200 with an empty body.
  EXPECT_EQ(readyz(state_).result_int(), 200u);
  EXPECT_EQ(readyz(state_).body(), "");
  memory::record_decision(*state_.memory, "a", "b", "caused", "t");
  EXPECT_NE(metrics(state_).body().find("\ntarnwick_store_edges 1\n"), std::string::npos);
  EXPECT_EQ(health().body(), "ok");

  // A count that fails leaves its gauge without a sample, never a 0; the others stay true.
  ASSERT_TRUE(exec("PRAGMA foreign_keys=OFF; DROP TABLE chunks;").ok());
  // Dropping chunks, with foreign keys turned off so that the drop goes through, makes readiness
  // 503; health() takes no state and stays 200.
  EXPECT_EQ(readyz(state_).result_int(), 503u);
  EXPECT_EQ(health().result_int(), 200u);
  const auto m = metrics(state_);
  EXPECT_EQ(m.result_int(), 200u);
  const std::string body = m.body();
  // The chunks gauge keeps its TYPE line but gets no sample line, so the uptime TYPE line follows
  // it directly.
  EXPECT_NE(
      body.find("\n# TYPE tarnwick_store_chunks gauge\n# TYPE tarnwick_uptime_seconds gauge\n"),
      std::string::npos)
      << body;
  EXPECT_EQ(body.find("\ntarnwick_store_chunks "), std::string::npos) << body;
  EXPECT_NE(body.find("\ntarnwick_store_edges 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\ntarnwick_store_facts 0\n"), std::string::npos) << body;
}

// The setting is used when it is non-blank after trimming; otherwise the path is
// $HOME/.local/share/tarnwick/sync, with "." in place of HOME when HOME is unset. HOME is saved
// and restored because the environment is shared by the whole test process.
TEST(SyncRoot, SettingThenHome) {
  ::setenv("TARNWICK_CONFIG", "/nonexistent/tw-config.json", 1);
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";
  ::setenv("TARNWICK_SYNC_ROOT", "  rel/sync  ", 1);
  EXPECT_EQ(sync_root_dir(), std::filesystem::path("rel/sync"));
  ::setenv("TARNWICK_SYNC_ROOT", "   ", 1);
  ::setenv("HOME", "/home/x", 1);
  EXPECT_EQ(sync_root_dir(), std::filesystem::path("/home/x/.local/share/tarnwick/sync"));
  ::unsetenv("TARNWICK_SYNC_ROOT");
  ::unsetenv("HOME");
  EXPECT_EQ(sync_root_dir(), std::filesystem::path("./.local/share/tarnwick/sync"));
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("TARNWICK_CONFIG");
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

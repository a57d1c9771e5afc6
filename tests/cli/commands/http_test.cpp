/*
 * Tests the http command's argument parsing and startup auth notice, then the MCP sessions served
 * over a single store file. The fixture lays its temporary folder out as a tenant pool expects, so
 * one database file can be served both by make_http_session_server and as tenant "t". call() posts
 * a JSON-RPC tools/call to /mcp through mcp::serve and returns the first content text. memory_of
 * takes the Memory out of a session, and wait_for_graph blocks until prewarm has finished, which
 * the tests need before checking graph counters or comparing answers.
 */
#include "cli/commands/misc/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/http/tenant_pool.hpp"
#include "cli/mcp/http_transport.hpp"
#include "cli/server/memory_server.hpp"
#include "core/memory/memory.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;
using nlohmann::json;

TEST(HttpOptions, PortAndHost) {
  struct Case {
    Args args;
    const char* host;
    uint16_t port;
  };
  // Per the table: an invalid or out-of-range port ("abc", 70000, -1, a lone "+") keeps the
  // default 9938, while "+8080" is accepted. A later unparsable --port leaves the earlier 1 in
  // place, and a stray word is skipped. --host takes the next token literally, even an empty one
  // or "--port", so "5" is never read as a port.
  const Case cases[] = {
      {{}, "127.0.0.1", 9938},
      {{"--port"}, "127.0.0.1", 9938},
      {{"--port", "abc"}, "127.0.0.1", 9938},
      {{"--port", "70000"}, "127.0.0.1", 9938},
      {{"--port", "+8080"}, "127.0.0.1", 8080},
      {{"--port", "-1"}, "127.0.0.1", 9938},
      {{"--port", "+"}, "127.0.0.1", 9938},
      {{"--port", "1", "--port", "x"}, "127.0.0.1", 1},
      {{"--host", "0.0.0.0", "stray", "--port", "65535"}, "0.0.0.0", 65535},
      {{"--host", ""}, "", 9938},
      {{"--host", "--port", "5"}, "--port", 9938},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto opts = parse_http_options(c.args);
    EXPECT_EQ(opts.host, c.host);
    EXPECT_EQ(opts.port, c.port);
  }
}

TEST(AuthNotice, LoopbackExposedAndTokens) {
  const std::string note =
      "NOTE: /metrics and /debug/* are unauthenticated (loopback bind); set "
      "TARNWICK_HTTP_AUTH_TOKEN to lock them down\n";
  // Only these exact loopback spellings get the NOTE. "LOCALHOST" below shows the match is
  // case-sensitive.
  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]"}) {
    EXPECT_EQ(auth_notice(host, std::nullopt), note) << host;
  }
  for (const char* host : {"0.0.0.0", "LOCALHOST", "192.0.2.1"}) {
    EXPECT_EQ(auth_notice(host, std::nullopt),
              std::string("WARNING: /metrics and /debug/* are unauthenticated and the server is "
                          "bound on ") +
                  host +
                  " — set TARNWICK_HTTP_AUTH_TOKEN or bind --host 127.0.0.1 before exposing "
                  "this port\n")
        << host;
  }
  const std::string auth =
      "Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' "
      "(TARNWICK_HTTP_AUTH_TOKEN)\n";
  // A token gives the Auth line in place of the loopback note. The 16-character token adds nothing
  // more; "abc" adds the short-token warning.
  EXPECT_EQ(auth_notice("0.0.0.0", std::string("0123456789abcdef")), auth);
  EXPECT_EQ(auth_notice("127.0.0.1", std::string("abc")),
            auth +
                "WARNING: bearer token is shorter than 16 chars — brute-forceable; use a "
                "longer one\n");
}

// A store file under a temporary folder, laid out as the tenant pool would open it, so the single
// store and a tenant can be served over the same file.
class SingleStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clear_model_env();
    // The pid and the test name together keep concurrent test processes and the tests of this
    // fixture out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("tw-http-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears a folder left by an earlier run that had the same pid.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tenants");
    // The file a TenantPool rooted at root_/tenants opens for tenant "t", so both servers read one
    // database.
    path_ = (root_ / "tenants" / tenant::tenant_db_name("t")).string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The text of the one content item of a tools/call answered over /mcp.
  std::string call(const mcp::SessionFactory& factory, const std::string& tool, json arguments) {
    // 11 is the HTTP version, 1.1.
    http::Request req{bhttp::verb::post, "/mcp", 11};
    req.set("Accept", "application/json, text/event-stream");
    req.set("Content-Type", "application/json");
    req.body() = json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
                     .dump();
    const auto res = mcp::serve(req, factory, pool_);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    // Parsing with exceptions off turns a non-JSON body into a discarded value. contains("result")
    // is then false and the test fails with an empty answer instead of throwing.
    const json body = json::parse(res.body(), nullptr, false);
    if (!body.contains("result")) {
      ADD_FAILURE() << tool << ": " << res.body();
      return "";
    }
    return body["result"]["content"][0]["text"].get<std::string>();
  }

  fs::path root_;
  std::string path_;
  std::shared_ptr<mcp::BlockingPool> pool_ = std::make_shared<mcp::BlockingPool>(2);
};

std::shared_ptr<memory::Memory> memory_of(const mcp::SessionFactory& factory) {
  // Each factory() call makes a session. A session that is not a MemoryServer casts to null, and
  // memory_of returns nullptr.
  auto server = std::dynamic_pointer_cast<server::MemoryServer>(factory());
  return server ? server->memory() : nullptr;
}

// Waits (at most 30 s) until the prewarm thread has built the graph and let go of it.
bool wait_for_graph(memory::Memory& m) {
  // 3000 polls of 10 ms give the 30 s bound.
  for (int i = 0; i < 3000; ++i) {
    // Both conditions are needed: a built graph can still be held by the prewarm thread until its
    // flag clears.
    if (!m.prewarming.load() && memory::graph_is_built(m)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Any failure returns -1, so an expected 0 tells an empty table apart from an unreadable one.
int64_t cooccurrence_rows(const store::CausalStore& store) {
  auto conn = store::checkout_connection(store);
  if (!conn.ok()) return -1;
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM cooccurrence_edges");
  if (!stmt.ok() || !(*stmt)->step().value_or(false)) return -1;
  return (*stmt)->get_int64(0).value_or(-1);
}

TEST_F(SingleStoreDir, EveryRequestSharesOneWarmMemory) {
  auto store = store::open_file(path_);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const auto factory = make_http_session_server(*store);
  const auto a = memory_of(factory);
  const auto b = memory_of(factory);
  ASSERT_TRUE(a && b);
  // Two sessions yield the same pointer: every request shares one Memory.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->store.pool.get(), store->pool.get());
  EXPECT_EQ(a->server_label, "mcp-http");
  ASSERT_TRUE(wait_for_graph(*a));
  // Taken after prewarm, so a later change of generation can only mean a rebuild caused by the
  // requests.
  const uint64_t generation = a->graph_generation.load();

  // Request 1 writes; request 2's graph-backed search finds it in the graph request 1 patched.
  const std::string recorded = call(factory, "record_decision",
                                    {{"decision", "switched the queue to batch writes"},
                                     {"outcome", "nightly outage from lock contention"},
                                     {"relation", "caused"},
                                     {"task_tag", "ops"}});
  ASSERT_NE(recorded.find("id: "), std::string::npos) << recorded;
  // The id is the text after the last "id: ". It is cut at ')', so "id: 42)" gives "(#42)".
  const std::string id = recorded.substr(recorded.rfind("id: ") + 4);
  const std::string edge = "(#" + id.substr(0, id.find(')')) + ")";
  EXPECT_NE(call(factory, "search_memory", {{"query", "batch writes"}}).find(edge),
            std::string::npos);
  EXPECT_NE(call(factory, "trace_cause", {{"outcome_description", "lock contention"}})
                .find("switched the queue to batch writes"),
            std::string::npos);

  // A write by another process reaches the next search through the write probe.
  auto other = store::open_file(path_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(store::record_decision_full(*other, "moved the cache to a ring buffer",
                                          "memory stayed flat under load", "caused", 0.8,
                                          std::nullopt, "other", 1700000000, std::nullopt,
                                          std::nullopt, std::nullopt)
                  .ok());
  EXPECT_NE(call(factory, "search_memory", {{"query", "ring buffer"}}).find("ring buffer"),
            std::string::npos);
  EXPECT_NE(call(factory, "trace_cause", {{"outcome_description", "memory stayed flat"}})
                .find("moved the cache to a ring buffer"),
            std::string::npos);

  // The graph followed by patches, never rebuilt; reads queue their co-activations in the warm
  // Memory instead of writing them at the end of every request.
  for (int i = 0; i < 20; ++i) (void)call(factory, "search_memory", {{"query", "queue outage"}});
  EXPECT_EQ(a->graph_generation.load(), generation);
  EXPECT_GT(a->graph_patches.load(), 0u);
  // No co-occurrence rows reached the store, so the reads' co-activations stayed queued in memory.
  EXPECT_EQ(cooccurrence_rows(*store), 0);
}

TEST_F(SingleStoreDir, AnswersEqualATenantsOverTheSameStore) {
  {
    // Seeding runs in its own scope, so this handle is closed before the servers open the file.
    auto seed = store::open_file(path_);
    ASSERT_TRUE(seed.ok());
    const char* const rows[][2] = {
        {"raised the pool size to 64", "latency dropped under load"},
        {"disabled the retry storm guard", "outage during the deploy"},
        {"pinned the deploy image", "deploy became repeatable"},
        {"added a cache in front of the config service", "config reads got fast"},
    };
    int64_t t = 1700000000;
    for (const auto& r : rows) {
      // ++t gives the four rows distinct times 1700000001 to 1700000004.
      ASSERT_TRUE(store::record_decision_full(*seed, r[0], r[1], "caused", 0.7, "ops", "seed", ++t,
                                              std::nullopt, std::nullopt, std::nullopt)
                      .ok());
    }
  }
  auto store = store::open_file(path_);
  ASSERT_TRUE(store.ok());
  const auto single = make_http_session_server(*store);
  tenant::TenantPool tenants(root_ / "tenants", 1);
  // Opens the same file as path_, as laid out in SetUp.
  auto tenant_memory = tenants.acquire("t");
  ASSERT_TRUE(tenant_memory.ok());
  const auto tenant = tenant::tenant_session_factory(*tenant_memory);
  // Both graphs must be warm, so neither answer depends on prewarm timing.
  ASSERT_TRUE(wait_for_graph(*memory_of(single)));
  ASSERT_TRUE(wait_for_graph(**tenant_memory));

  const std::pair<const char*, json> calls[] = {
      {"search_memory", {{"query", "deploy outage"}}},
      {"search_memory", {{"query", "latency under load"}}},
      {"search_causal", {{"query", "config cache"}}},
      {"trace_cause", {{"outcome_description", "outage"}}},
      {"causal_directory", json::object()},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(std::string(tool) + " " + args.dump());
    const std::string answer = call(single, tool, args);
    EXPECT_FALSE(answer.empty());
    // The single-store answer must equal the tenant's byte for byte.
    EXPECT_EQ(answer, call(tenant, tool, args));
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

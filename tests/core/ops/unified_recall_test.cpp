/*
 * Tests unified_recall on a Memory whose graph is marked failed, so each call takes the fallback
 * path. That path seeds by BM25 or by vectors, fuses facts and edges into one ranked list, expands
 * around the chunks of primary edges, and writes a row to recall_audit. The fixture pins the clock
 * at kNow and resets the shared embedder state around each test. FakeOpenAi stands in for the
 * embeddings endpoint wherever a test needs vectors.
 */
#include "core/ops/unified_recall.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/embed/shared.hpp"
#include "core/observability/metrics.hpp"
#include "core/ops/recall_audit.hpp"
#include "core/store/facts.hpp"
#include "core/store/vectors.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "tests/core/retrieval/recall_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::ops {
namespace {

// Fixed clock value in seconds; audit rows must carry exactly this created_at.
constexpr int64_t kNow = 1'760'000'000;

class UnifiedRecallTest : public recall_testing::RecallStoreTest {
 protected:
  void SetUp() override {
    // Model settings from the environment and any shared embedder state are cleared, so a test
    // only searches by vectors after calling use_embedder.
    RecallStoreTest::SetUp();
    testing_support::clear_model_env();
    embed::reset_shared_state_for_testing();
  }
  // Clears the embedder state again, so settings made by use_embedder do not carry into the next
  // test.
  void TearDown() override { embed::reset_shared_state_for_testing(); }

  // Points the embedder at `server` (answering every request as `reply`) with a fresh state.
  static void use_embedder(testing_support::FakeOpenAi& server, const nlohmann::json& reply) {
    // The reset comes after the setenv calls so that the next embedding request reads the new
    // endpoint and key.
    server.set_default("/embeddings", reply);
    ::setenv("TARNWICK_EMBED_API", server.url().c_str(), 1);
    ::setenv("TARNWICK_EMBED_KEY", "k", 1);
    embed::reset_shared_state_for_testing();
  }

  // A Memory whose graph never builds, so every recall takes the fallback path.
  std::shared_ptr<memory::Memory> graphless() {
    auto m = std::make_shared<memory::Memory>(store(), "mcp-stdio");
    // graph is guarded by graph_mu, so the failed state is set under that lock.
    std::lock_guard lock(m->graph_mu);
    m->graph.state = memory::GraphState::kFailed;
    return m;
  }

  int64_t fact(const std::string& key, const std::string& value) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    auto id = store::record_fact(store(), key, value, 0.9, "user", "test");
    EXPECT_TRUE(id.ok());
    return *id;
  }

  // A member, so the fake clock exists from construction through SetUp and the whole test body.
  clock::ScopedFakeClock clock_{kNow};
};

TEST_F(UnifiedRecallTest, FallbackFusesFactsEdgesAndNeighboursAndAuditsTheCall) {
  // The shorter texts rank first.
  const int64_t f1 = fact("deploy", "deploy blue green");
  fact("deploy window", "deploy on tuesdays at noon always");
  const int64_t e1 = edge("deploy canary", "errors caught early", std::nullopt, 0.9);
  edge("deploy friday night again", "weekend outage for everyone", std::nullopt, 0.8);
  // No query token, but it shares its outcome chunk with the first primary edge.
  const int64_t neighbour = edge("rollback plan", "errors caught early", std::nullopt, 0.1);

  auto m = graphless();
  // A limit of 3 keeps only the top three fused results. Ranks run across facts and edges
  // together: the fact is 1, the seed edge 2 and its neighbour 3.
  const auto trace = unified_recall(*m, "deploy", std::nullopt, std::nullopt, 3);
  EXPECT_EQ(trace.mode, "bm25");
  ASSERT_EQ(trace.facts.size(), 1u);
  EXPECT_EQ(trace.facts[0].first, 1u);
  EXPECT_EQ(trace.facts[0].second.id, f1);
  ASSERT_EQ(trace.edges.size(), 2u);
  EXPECT_EQ(trace.edges[0].first, 2u);
  EXPECT_EQ(trace.edges[0].second.id, e1);
  EXPECT_EQ(trace.edges[1].first, 3u);
  EXPECT_EQ(trace.edges[1].second.id, neighbour);
  EXPECT_EQ(trace.hop_counts, std::vector<uint64_t>{3});
  EXPECT_TRUE(trace.seeds.empty());
  // Provenance keys take the form "causal:<id>", and a directly matched edge is marked as a seed.
  EXPECT_EQ(trace.provenance.at(fmt::format("causal:{}", e1)), "[seed]");

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit"), 1);
  EXPECT_EQ(scalar("SELECT result_count FROM recall_audit"), 3);
  EXPECT_EQ(text("SELECT server || '|' || mode || '|' || seeds_json FROM recall_audit"),
            "mcp-stdio|bm25|[]");
  EXPECT_EQ(scalar("SELECT created_at FROM recall_audit"), kNow);
  // text yields no value for SQL NULL, and no task tag was passed in.
  EXPECT_FALSE(text("SELECT task_tag FROM recall_audit").has_value());
}

TEST_F(UnifiedRecallTest, AuditJsonListsKeysInByteOrderWithSortedMembers) {
  RecallTrace trace;
  // results_json orders entries by key in byte order, so "causal:12" comes before "causal:3" and
  // "fact:10" before "fact:2". Within each object the members are sorted, so explain comes before
  // key.
  trace.provenance = {{"fact:2", "[seed]"}, {"fact:10", "[spread hop=1]"}, {"causal:3", "[seed]"},
                      {"causal:12", "[seed]"}};
  trace.seeds = {{"k1", "bm25"}, {"fact:2", "semantic"}};
  EXPECT_EQ(results_json(trace),
            "[{\"explain\":\"[seed]\",\"key\":\"causal:12\"},{\"explain\":\"[seed]\",\"key\":"
            "\"causal:3\"},{\"explain\":\"[spread hop=1]\",\"key\":\"fact:10\"},{\"explain\":"
            "\"[seed]\",\"key\":\"fact:2\"}]");
  // Seeds keep the order given, not sorted by id.
  EXPECT_EQ(seeds_json(trace),
            "[{\"id\":\"k1\",\"source\":\"bm25\"},{\"id\":\"fact:2\",\"source\":\"semantic\"}]");
  // A seed id that is not valid UTF-8 empties the whole array instead of dropping only that entry.
  trace.seeds = {{"bad \xff", "bm25"}};
  EXPECT_EQ(seeds_json(trace), "[]");

  auto m = graphless();
  // Even with no match and a limit of 0, an audit row is written with "[]" and a count of 0.
  const auto empty = unified_recall(*m, "nothing matches", std::nullopt, std::nullopt, 0);
  EXPECT_TRUE(empty.facts.empty() && empty.edges.empty());
  EXPECT_EQ(text("SELECT results_json FROM recall_audit"), "[]");
  EXPECT_EQ(scalar("SELECT result_count FROM recall_audit"), 0);
}

TEST_F(UnifiedRecallTest, EveryHundredthAuditWritePrunesOldAndExcessRows) {
  {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    // One immediate transaction turns the 10050 inserts into a single commit.
    auto tx = store::Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    auto ins = (*conn)->prepare(
        "INSERT INTO recall_audit (created_at, query, server, mode, seeds_json, activated_nodes, "
        "max_hop, results_json, latency_ms, result_count) VALUES (?1, 'q', 'core', 'bm25', '[]', "
        "0, 0, '[]', 0, 0)");
    ASSERT_TRUE(ins.ok());
    for (int i = 0; i < 10050; ++i) {
      (*ins)->reset();
      (*ins)->bind(1, i < 20 ? kNow - kAuditMaxAgeSeconds - 1 : kNow);
      ASSERT_TRUE((*ins)->run().ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  auto m = graphless();
  // With the counter at 98, the next write is the 99th and does not prune, so the table grows to
  // 10051 rows.
  set_audit_writes_since_prune(98);
  unified_recall(*m, "q", std::nullopt, std::nullopt, 5);  // the 99th write
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit"), 10051);
  unified_recall(*m, "q", std::nullopt, std::nullopt, 5);  // the 100th
  // The 100th write brings the table to 10052 rows, then prunes. The 20 stale rows go first,
  // leaving 10032, and the oldest rows are then trimmed down to 10000. The newest id, 10052,
  // survives, and the counter restarts at 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit"), 10000);
  EXPECT_EQ(scalar("SELECT MAX(id) FROM recall_audit"), 10052);
  EXPECT_EQ(scalar("SELECT MIN(created_at) FROM recall_audit"), kNow);
  EXPECT_EQ(audit_writes_since_prune(), 0u);
}

TEST_F(UnifiedRecallTest, RefusedAuditInsertLeavesTheAnswerAndIsCounted) {
  edge("cache warmup", "fast start");
  auto m = graphless();
  const auto before = unified_recall(*m, "cache", std::nullopt, std::nullopt, 5);
  // The registry and the prune counter are shared by the whole process, so the test compares
  // against values read just before the failing call.
  const uint64_t errors = observability::metrics_registry().snapshot().recall_audit_errors;
  const uint64_t writes = audit_writes_since_prune();
  // With the audit table gone, the insert fails, but the recall must still return the same answer.
  // The failure adds one error and leaves the prune counter unchanged.
  exec("DROP TABLE recall_audit");
  const auto after = unified_recall(*m, "cache", std::nullopt, std::nullopt, 5);
  ASSERT_EQ(after.edges.size(), 1u);
  EXPECT_EQ(after.edges[0].second.id, before.edges[0].second.id);
  EXPECT_EQ(after.provenance, before.provenance);
  EXPECT_EQ(observability::metrics_registry().snapshot().recall_audit_errors, errors + 1);
  EXPECT_EQ(audit_writes_since_prune(), writes);
}

TEST_F(UnifiedRecallTest, RecallWhileTheWriteLockIsHeldKeepsItsAuditRowForTheNextCall) {
  edge("cache warmup", "fast start");
  auto m = graphless();
  // The first recall sets up the postings index's change log, a write of its own.
  unified_recall(*m, "cache", std::nullopt, std::nullopt, 5);
  // A second connection takes the write lock with BEGIN IMMEDIATE and holds it while the next
  // recall runs.
  auto holder = store::open_connection(*store().pool);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE").ok());
  const clock::Timer timer;
  const auto held = unified_recall(*m, "cache", std::nullopt, std::nullopt, 5);
  // Waiting for the lock would have taken the whole busy timeout.
  EXPECT_LT(timer.elapsed_ns(), int64_t{store::kBusyTimeoutMs} * 1'000'000 / 2);
  ASSERT_EQ(held.edges.size(), 1u);
  ASSERT_TRUE((*holder)->exec("COMMIT").ok());
  // The audit row held back by the locked call is written with this one, giving 3 rows: the first
  // call's, the held one and this one.
  const auto next = unified_recall(*m, "cache", std::nullopt, std::nullopt, 5);
  EXPECT_EQ(next.provenance, held.provenance);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit WHERE created_at = " +
                   std::to_string(kNow) + " AND query = 'cache'"),
            3);
  // The edge was returned by every call, and every bump is written.
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges"), 3);
}

TEST_F(UnifiedRecallTest, EmbeddingsEndpointDownFallsBackToBm25) {
  testing_support::FakeOpenAi server;
  // The endpoint answers 503, so the search runs on BM25. The request count shows the embedder was
  // still tried.
  use_embedder(server, {{"status", 503}, {"json", {{"error", "down"}}}});
  const int64_t id = edge("retry with backoff", "queue drained");
  auto m = graphless();
  const auto trace = unified_recall(*m, "backoff", std::nullopt, std::nullopt, 5);
  EXPECT_EQ(trace.mode, "bm25");
  ASSERT_EQ(trace.edges.size(), 1u);
  EXPECT_EQ(trace.edges[0].second.id, id);
  EXPECT_GE(server.requests().size(), 1u);

  // With vectors answering, the fallback path searches semantically.
  server.reset();
  // Once the edge has a stored vector, the same query comes back in semantic mode.
  ASSERT_TRUE(store::upsert_edge_embedding(store(), id, "m", std::vector<float>{1, 1, -0.5}).ok());
  const auto semantic = unified_recall(*m, "backoff", std::nullopt, std::nullopt, 5);
  EXPECT_EQ(semantic.mode, "semantic");
  ASSERT_EQ(semantic.edges.size(), 1u);
}

TEST_F(UnifiedRecallTest, NeighbourRingsOrderByQueryTokensThenConfidence) {
  testing_support::FakeOpenAi server;
  // Every query embeds as [1, 0], which matches only the vector stored for the primary edge.
  use_embedder(server, {{"embedding", {1.0, 0.0}}});

  // The only edge with a vector is the only primary edge, so every other edge can only come in
  // through the expansion around its two chunks.
  const int64_t primary = edge("alpha start", "beta end", std::nullopt, 0.5);
  ASSERT_TRUE(store::upsert_edge_embedding(store(), primary, "m", std::vector<float>{1, 0}).ok());
  const int64_t plain = edge("beta end", "gamma one", std::nullopt, 0.9);
  const int64_t confident = edge("beta end", "delta two", std::nullopt, 0.95);
  const int64_t shares_token = edge("alpha start", "cache miss", std::nullopt, 0.2);
  // One ring further out, only distilled edges that share a query token count.
  const int64_t distilled = edge("gamma one", "cache warm", std::nullopt, 0.1, 0, 1000, "distill");
  const int64_t off_topic = edge("gamma one", "unrelated thing", std::nullopt, 0.9, 0, 1000,
                                 "distill");
  const int64_t not_distilled = edge("gamma one", "cache cold", std::nullopt, 0.9);

  auto m = graphless();
  // Ring one around "alpha start" and "beta end" puts shares_token first, because it shares
  // "cache". The edges without a query token follow by confidence, 0.95 before 0.9. Ring two
  // admits only the distill edge that shares "cache"; off_topic lacks the token and not_distilled
  // was not distilled.
  const auto trace = unified_recall(*m, "cache", std::nullopt, std::nullopt, 10);
  EXPECT_EQ(trace.mode, "semantic");
  std::vector<std::pair<uint64_t, int64_t>> got;
  for (const auto& [rank, e] : trace.edges) got.emplace_back(rank, e.id);
  const std::vector<std::pair<uint64_t, int64_t>> want = {
      {1, primary}, {2, shares_token}, {3, confident}, {4, plain}, {5, distilled}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(trace.hop_counts, std::vector<uint64_t>{5});
  // The audit write's check-out raised the access counts of the expanded edges only.
  EXPECT_EQ(scalar(fmt::format("SELECT access_count FROM causal_edges WHERE id = {}", distilled)),
            1);
  // Edges that are never returned keep an access count of 0.
  EXPECT_EQ(scalar(fmt::format("SELECT access_count FROM causal_edges WHERE id = {}", off_topic)),
            0);
  EXPECT_EQ(
      scalar(fmt::format("SELECT access_count FROM causal_edges WHERE id = {}", not_distilled)), 0);
}

TEST_F(UnifiedRecallTest, NeighbourRingsCountRepeatedQueryTokensOncePerUse) {
  testing_support::FakeOpenAi server;
  use_embedder(server, {{"embedding", {1.0, 0.0}}});

  const int64_t primary = edge("alpha start", "beta end", std::nullopt, 0.5);
  ASSERT_TRUE(store::upsert_edge_embedding(store(), primary, "m", std::vector<float>{1, 0}).ok());
  // "cache" is used three times by the query: 3 shared tokens against 2 for "warm load". An
  // edge repeating "cache" still shares it only as often as the query uses it, and then loses
  // the tie on confidence.
  const int64_t once = edge("beta end", "cache miss", std::nullopt, 0.2);
  const int64_t two_distinct = edge("beta end", "warm load", std::nullopt, 0.3);
  const int64_t repeats = edge("beta end", "cache cache cache cache", std::nullopt, 0.1);
  const int64_t none = edge("beta end", "zeta kappa", std::nullopt, 0.9);

  auto m = graphless();
  // The query uses "cache" three times and "load" and "warm" once each. Edges with "cache" score
  // 3, and "warm load" scores 2.
  const auto trace =
      unified_recall(*m, "cache load cache warm cache", std::nullopt, std::nullopt, 10);
  std::vector<int64_t> got;
  for (const auto& [rank, e] : trace.edges) got.push_back(e.id);
  // once and repeats tie at 3, and once wins on confidence, 0.2 against 0.1. "zeta kappa" shares
  // no token but still enters through ring one and comes last.
  EXPECT_EQ(got, (std::vector<int64_t>{primary, once, repeats, two_distinct, none}));
}

}  // namespace
}  // namespace tarnwick::ops

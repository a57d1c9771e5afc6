// Pattern search, the causal directory and the prediction ledger report.
#include <gtest/gtest.h>

#include "core/memory/causal.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::memory {
namespace {

using causal_testing::CausalTest;

// Helpers insert rows straight into meta_causal_edges and pending_predictions, so tests set
// columns such as strata, simpson and correct that the normal write paths might not expose.
class ListingsTest : public CausalTest {
 protected:
  // Uses EXPECT rather than ASSERT because gtest ASSERT macros need a void function. pattern and
  // strata are bound only when non-null, so nullptr leaves them SQL NULL.
  int64_t meta(const std::string& from, const std::string& to, const std::string& relation,
               const char* pattern, double confidence, const char* strata, int confounded,
               int simpson) {
    auto conn = store::checkout_connection(store());
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, "
        "discovered_at, strata, confounded, simpson) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)");
    EXPECT_TRUE(stmt.ok());
    stmt->bind(1, from)
        .bind(2, to)
        .bind(3, relation)
        .bind(5, confidence)
        .bind(7, confounded)
        .bind(8, simpson);
    if (pattern) stmt->bind(4, pattern);
    if (strata) stmt->bind(6, strata);
    EXPECT_TRUE(stmt->run().ok());
    // The rowid is read on the same checked-out connection, because SQLite tracks the last insert
    // per connection.
    return (*conn)->last_insert_rowid();
  }

  // verdict and confidence are fixed. resolved sets resolved_at to created_at + 1. A missing
  // correct stays NULL, which the report later counts as ambiguous.
  void prediction(const std::string& a, const std::string& b, const char* tag,
                  const std::string& method, int64_t created_at,
                  std::optional<int> correct = std::nullopt, bool resolved = false) {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT INTO pending_predictions (created_at, option_a, option_b, task_tag, verdict, "
        "method, confidence, resolved_at, correct) VALUES (?1, ?2, ?3, ?4, 'prefer_a', ?5, 0.7, "
        "?6, ?7)");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, created_at).bind(2, a).bind(3, b).bind(5, method);
    if (tag) stmt->bind(4, tag);
    if (resolved) stmt->bind(6, created_at + 1);
    if (correct) stmt->bind(7, *correct);
    ASSERT_TRUE(stmt->run().ok());
  }
};

// Three pattern edges are written and one is retired, so only two blocks are listed.
TEST_F(ListingsTest, PatternBlocksWithWarnings) {
  EXPECT_EQ(search_patterns(mem()), "📭 No cross-task patterns found matching your query.");
  decision("1", "retry with backoff", "recovered");
  decision("2", "retry immediately", "rate limited");
  // In m1, a null pattern leaves the description line blank, and confounded plus simpson produce
  // both warnings.
  const int64_t m1 = meta("d1", "d2", "contradicts", nullptr, 0.85, R"(["net", "api"])", 1, 1);
  // In m2, confidence 0.125 is shown as 12%, and strata that is not JSON appears as "?" in the
  // confounded warning.
  const int64_t m2 = meta("d2", "d1", "refines", "retry policy", 0.125, "not json", 1, 0);
  const int64_t gone = meta("d1", "d2", "similar_to", "old", 0.99, nullptr, 0, 0);
  exec("UPDATE meta_causal_edges SET valid_to = 1 WHERE id = " + std::to_string(gone));
  EXPECT_EQ(search_patterns(mem()),
            "Found 2 cross-task pattern(s):\n\n"
            "1. \"retry with backoff\" --[⚡ contradicts]--> \"retry immediately\" (#" +
                std::to_string(m1) +
                ")\n   \n   confidence: 85%\n"
                "   ⚠️ confounded: 仅见于 task_tag=net, api，可能是该领域特有\n"
                "   ⚠️ Simpson warning: 该模式在不同 task_tag 分层中 outcome "
                "方向相反\n\n"
                "2. \"retry immediately\" --[🔧 refines]--> \"retry with backoff\" (#" +
                std::to_string(m2) +
                ")\n   retry policy\n   confidence: 12%\n"
                "   ⚠️ confounded: 仅见于 task_tag=?，可能是该领域特有\n\n");
  // Only m2 mentions "policy", in its pattern text, so the query keeps one block.
  EXPECT_EQ(search_patterns(mem(), "policy").rfind("Found 1 cross-task pattern(s):", 0), 0u);
  // Passing 1 as the fourth argument leaves one block.
  EXPECT_EQ(search_patterns(mem(), std::nullopt, std::nullopt, 1).rfind("Found 1 ", 0), 0u);
}

// The directory lists the newest event first and keeps retired edges. A missing task_tag is shown
// as "[?]".
TEST_F(ListingsTest, DirectoryListsNewestEdgesIncludingRetiredOnes) {
  EXPECT_EQ(causal_directory(mem()),
            "📭 No decisions recorded yet — the tarnwick directory is empty.");
  decision("1", "use sqlite", "fast enough", {.task_tag = "db", .event_time = 10});
  const int64_t old = decision("2", "use flat files", "corrupted", {.event_time = 20});
  exec("UPDATE causal_edges SET valid_to = 30 WHERE id = " + std::to_string(old));
  EXPECT_EQ(causal_directory(mem()),
            "# Your recent decisions (tarnwick)\n\n"
            "- [?] use flat files →(caused)→ corrupted\n"
            "- [db] use sqlite →(caused)→ fast enough\n"
            "\nUse trace_cause/search_causal/intervention_query with these decision texts for "
            "details.\n");
  // With a count of 1, only the edge with event_time 20 is listed, so "use sqlite" is absent.
  EXPECT_EQ(causal_directory(mem(), 1).find("use sqlite"), std::string::npos);

  // Renaming the table makes the query fail, and the failure comes back as text rather than an
  // error.
  exec("ALTER TABLE causal_edges RENAME TO gone;");
  EXPECT_EQ(causal_directory(mem()).rfind("❌ Causal directory failed: ", 0), 0u);
}

// Covers an empty ledger, pending-only listing order, accuracy with truncation, and resolved rows
// that carry no judgement.
TEST_F(ListingsTest, PredictionReport) {
  EXPECT_EQ(prediction_report(mem()),
            "📐 Prediction ledger is empty — counterfactual_query logs a prediction every time it "
            "issues a verdict; predictions resolve automatically when either option is later "
            "recorded.");
  // Only open predictions, more than five: the five newest, ties by the higher id.
  for (int i = 0; i < 6; ++i) {
    // Ids 1 and 2 have created_at 100 and the rest 50. The order is #2 and #1, where the tie goes
    // to the higher id, then #6, #5, #4; #3 is cut as the sixth.
    prediction("option a" + std::to_string(i), "b", i == 0 ? "ops" : nullptr, "episodes",
               i < 2 ? 100 : 50);
  }
  auto open_only = prediction_report(mem());
  EXPECT_EQ(open_only,
            "📐 Prediction ledger: 0 resolved / 6 pending\n"
            "   pending #2 \"option a1\" vs \"b\" ((none), episodes)\n"
            "   pending #1 \"option a0\" vs \"b\" (ops, episodes)\n"
            "   pending #6 \"option a5\" vs \"b\" ((none), episodes)\n"
            "   pending #5 \"option a4\" vs \"b\" ((none), episodes)\n"
            "   pending #4 \"option a3\" vs \"b\" ((none), episodes)\n");

  exec("DELETE FROM pending_predictions");
  const std::string long_a(45, 'x');
  // Three resolved forks rows, two of them correct, give 2/3, shown as 67%.
  prediction(long_a, "b", nullptr, "forks", 10, 1, true);
  prediction("a", "b", nullptr, "forks", 11, 1, true);
  prediction("a", "b", nullptr, "forks", 12, 0, true);
  // Ids keep counting after the DELETE, so this pending row is #10. Its 45-character option is
  // shown as 39 characters plus "…".
  prediction(long_a, "short", "ops", "forks", 13);
  EXPECT_EQ(prediction_report(mem()),
            "📐 Prediction ledger: 3 resolved / 1 pending\n"
            "   accuracy 2/3 (67%), 0 ambiguous excluded\n"
            "   method=forks: 2/3 correct (0 ambiguous)\n"
            "   task_tag=(none): 2/3 correct (0 ambiguous)\n"
            "   pending #10 \"" +
                std::string(39, 'x') + "…\" vs \"short\" (ops, forks)\n");

  exec("DELETE FROM pending_predictions");
  // Both rows are resolved with correct left NULL, so both are ambiguous and accuracy is 0/0.
  prediction("a", "b", "web", "episodes", 1, std::nullopt, true);
  prediction("a", "b", "web", "episodes", 2, std::nullopt, true);
  EXPECT_EQ(prediction_report(mem()),
            "📐 Prediction ledger: 2 resolved / 0 pending\n"
            "   accuracy 0/0 (0%, no judged predictions yet), 2 ambiguous excluded\n"
            "   method=episodes: 0/0 correct (2 ambiguous)\n"
            "   task_tag=web: 0/0 correct (2 ambiguous)\n");

  // Unlike the directory, this failure message carries no detail after the fixed text.
  exec("ALTER TABLE pending_predictions RENAME TO gone;");
  EXPECT_EQ(prediction_report(mem()), "❌ Prediction report failed");
}

}  // namespace
}  // namespace tarnwick::memory

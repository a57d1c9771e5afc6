/*
 * Checks the counterfactual comparison: pooled_verdict's wording for two options' outcome tallies,
 * and the full answer of counterfactual_query with its method header, per-option tallies with up
 * to three example outcomes each, same-context fork lines, conclusion, prediction note and
 * closed-world note. Each fixture test records decision edges through store::record_decision_full,
 * may pair them as same-context forks, runs a query, and then reads both the answer and the
 * pending_predictions row it logged. Nets count a positive as +1, a negative as -1, a mixed as
 * -0.5 and a neutral as 0, as the verdict table shows.
 */
#include "core/memory/ops/counterfactual.hpp"

#include <gtest/gtest.h>

#include "core/store/decisions.hpp"
#include "core/store/vectors.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

// Every answer opens with this line, so full-answer checks prepend it.
constexpr std::string_view kHeader =
    "⚠️ contrastive/empirical counterfactual over recorded alternatives — not a Orvane Rung-3 "
    "SCM "
    "counterfactual\n";

class CounterfactualTest : public testing::OpsTest {
 protected:
  // Records decision → outcome as a "caused" edge at time 1. A missing polarity is judged from the
  // outcome text: "it crashed" tallies as negative and "queries fast, passed load test" as
  // positive.
  int64_t edge(const std::string& decision, const std::string& outcome,
               std::optional<std::string> polarity, const std::string& tag = "db",
               double confidence = 0.6) {
    auto r = store::record_decision_full(store(), decision, outcome, "caused", confidence, tag,
                                         "rule", 1, polarity, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // The returned id lets fork() pair edges later.
    return r->edge_id;
  }
  void fork(int64_t a, int64_t b) {
    // Both edges get one context fingerprint, shown as "[same ctx]" on the fork line, and a
    // decision_forks row links them.
    exec("UPDATE causal_edges SET context_fingerprint = 'same ctx' WHERE id IN (" +
         std::to_string(a) + "," + std::to_string(b) + ")");
    exec("INSERT INTO decision_forks (edge_id_a, edge_id_b, discovered_at) VALUES (" +
         std::to_string(a) + "," + std::to_string(b) + ", 1)");
  }
  std::string ledger() {
    // Flattens every prediction row into fields joined by | and rows joined by ;, with NULL for a
    // missing tag or evidence and open for an unresolved row; with no rows group_concat yields
    // NULL, so the result is empty.
    return text(
               "SELECT group_concat(option_a || '|' || option_b || '|' || COALESCE(task_tag, "
               "'NULL') || '|' || verdict || '|' || method || '|' || confidence || '|' || "
               "COALESCE(evidence, 'NULL') || '|' || COALESCE(resolved_at, 'open'), ';') FROM "
               "pending_predictions")
        .value_or("");
  }
};

TEST(CounterfactualVerdict, PooledTable) {
  auto tally = [](uint64_t pos, uint64_t neg, uint64_t mixed, uint64_t neutral) {
    EpisodeTally t;
    t.positive = pos;
    t.negative = neg;
    t.mixed = mixed;
    t.neutral = neutral;
    return t;
  };
  struct Case {
    EpisodeTally a;
    EpisodeTally b;
    const char* text;
  };
  // Nets from the tallies: (1,0,0,0) is +1.0 and (0,1,0,0) is -1.0; a lone mixed is -0.5, and
  // (2,1,0,5) is 2 - 1 = +1.0, so B wins and the winner's net is printed first. Any count, neutral
  // included, makes an option non-empty, so (0,0,0,1) against nothing names option B as the empty
  // one.
  const Case cases[] = {
      {tally(0, 0, 0, 0), tally(0, 0, 0, 0),
       "📭 insufficient evidence: no recorded episodes for either option — record outcomes with "
       "record_decision to build it."},
      {tally(0, 0, 0, 0), tally(1, 0, 0, 0),
       "insufficient evidence: no recorded episodes matching option A."},
      {tally(0, 0, 0, 1), tally(0, 0, 0, 0),
       "insufficient evidence: no recorded episodes matching option B."},
      {tally(1, 0, 0, 0), tally(0, 1, 0, 0), "recorded evidence favors A (net +1.0 vs -1.0)"},
      {tally(0, 0, 1, 0), tally(2, 1, 0, 5), "recorded evidence favors B (net +1.0 vs -0.5)"},
      {tally(1, 1, 0, 0), tally(1, 1, 0, 3),
       "insufficient evidence to distinguish (both net +0.0)"},
      {tally(0, 1, 1, 0), tally(0, 1, 1, 0),
       "insufficient evidence to distinguish (both net -1.5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pooled_verdict(c.a, c.b), c.text);
  }
}

TEST_F(CounterfactualTest, FavorsAAndLogsAPrediction) {
  // Polarity is left empty here and judged positive from the text.
  edge("postgres primary", "queries fast, passed load test", std::nullopt, "db", 0.8);
  edge("mongo primary", "writes lost in failover", "negative", "db", 0.7);
  EXPECT_EQ(
      counterfactual_query(memory(), "postgres", "mongo"),
      std::string(kHeader) +
          "[bm25] Comparing recorded evidence:\n\n"
          "A. \"postgres\" (n=1): 1 positive / 0 negative / 0 mixed / 0 neutral\n"
          "   → \"queries fast, passed load test\" (conf 80%, positive)\n"
          "B. \"mongo\" (n=1): 0 positive / 1 negative / 0 mixed / 0 neutral\n"
          "   → \"writes lost in failover\" (conf 70%, negative)\n"
          "\nConclusion: recorded evidence favors A (net +1.0 vs -1.0)\n"
          "📐 Prediction #1 logged — resolved automatically when either option is recorded.\n");
  // One open prediction: prefer_a, contrastive method, confidence 0.5, and no tag, since none was
  // passed.
  EXPECT_EQ(ledger(), "postgres|mongo|NULL|prefer_a|contrastive|0.5|NULL|open");
}

TEST_F(CounterfactualTest, EqualNetsTalliesAndExamples) {
  edge("alpha one", "it passed", "positive");
  edge("alpha two", "it crashed", std::nullopt);
  edge("alpha three", "meh", "neutral");
  edge("alpha four", "half", "mixed");
  edge("alpha five", "fine", "neutral");
  edge("beta one", "ok", "positive");
  edge("beta two", "failed", "negative");
  edge("beta three", "went well", "positive");
  edge("beta four", "went badly", "negative");
  // Alpha tallies 1/1/1/2 for a net of 1 - 1 - 0.5 = -0.5; beta is 2/2 for +0.0, so B wins.
  const std::string answer = counterfactual_query(memory(), "alpha", "beta", std::nullopt, 5);
  EXPECT_NE(answer.find("A. \"alpha\" (n=5): 1 positive / 1 negative / 1 mixed / 2 neutral\n"),
            std::string::npos)
      << answer;
  size_t arrows = 0;
  // Counts example lines by their arrow prefix.
  for (size_t at = 0; (at = answer.find("\n   → ", at)) != std::string::npos; ++at) ++arrows;
  EXPECT_EQ(arrows, 3u + 3u) << answer;  // three examples per side at most
  EXPECT_NE(answer.find("\nConclusion: recorded evidence favors B (net +0.0 vs -0.5)\n"),
            std::string::npos)
      << answer;

  edge("gamma", "passed", "positive");
  edge("gamma b", "failed", "negative");
  edge("delta", "passed", "positive");
  edge("delta b", "failed", "negative");
  // Equal nets of +0.0 still log a prediction, as no_difference with confidence 0.1 under the db
  // tag.
  const std::string tie = counterfactual_query(memory(), "gamma", "delta", "db");
  EXPECT_NE(tie.find("\nConclusion: insufficient evidence to distinguish (both net +0.0)\n📐 "),
            std::string::npos)
      << tie;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_predictions WHERE verdict = 'no_difference' AND "
                   "confidence = 0.1 AND task_tag = 'db'"),
            1);
}

TEST_F(CounterfactualTest, NothingLoggedWithoutEvidenceOnBothSides) {
  edge("redis cache", "latency fell, passed", "positive");
  // An episode counted for option A is not counted again for option B, so B is empty even with the
  // same text.
  const std::string same = counterfactual_query(memory(), "redis", "redis");
  EXPECT_NE(same.find("A. \"redis\" (n=1)"), std::string::npos) << same;
  EXPECT_NE(
      same.find("B. \"redis\" (n=0): 0 positive / 0 negative / 0 mixed / 0 neutral\n\n"
                "Conclusion: insufficient evidence: no recorded episodes matching option B.\n"),
      std::string::npos)
      << same;
  // With one side empty the answer ends at the conclusion, with no prediction note.
  EXPECT_TRUE(same.ends_with("option B.\n"));

  // The only edge is tagged db, so under the test tag neither option finds an episode.
  const std::string none = counterfactual_query(memory(), "redis", "memcached", "test", 0);
  EXPECT_TRUE(
      none.ends_with("\nConclusion: 📭 insufficient evidence: no recorded episodes for either "
                     "option — record outcomes with record_decision to build it.\n"))
      << none;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_predictions"), 0);
}

// Pooled nets favor postgres, 4 - 1 = 3 against mongo's 3 - 2 = 1, but the forks decide: a1's
// negative against three mongo positives contrasts for B three times, a2's positive against b4's
// negative contrasts once for A, and the pair with sqlite contrasts for neither, giving 3/4 for B.
TEST_F(CounterfactualTest, ForkVerdictOutranksThePooledTallies) {
  const int64_t a1 = edge("postgres run one", "migration failed", "negative", "Bench");
  const int64_t a2 = edge("postgres run two", "good", "positive", "Bench");
  edge("postgres run three", "good", "positive", "Bench");
  edge("postgres run four", "good", "positive", "Bench");
  edge("postgres run five", "good", "positive", "Bench");
  const int64_t b1 = edge("mongo run one", "good", "positive", "Bench");
  const int64_t b2 = edge("mongo run two", "good", "positive", "Bench");
  const int64_t b3 = edge("mongo run three", "good", "positive", "Bench");
  const int64_t b4 = edge("mongo run four", "bad", "negative", "Bench");
  edge("mongo run five", "bad", "negative", "Bench");
  const int64_t other = edge("sqlite run", "good", "positive", "Bench");
  fork(a1, b1);
  fork(a1, b2);
  fork(a1, b3);
  fork(a2, b4);
  fork(a2, other);  // edge b has no side: listed, never contrasting

  const std::string answer = counterfactual_query(memory(), "postgres", "mongo", "Bench");
  EXPECT_NE(answer.find("\n🔀 Same-context branches (natural experiments, 5 pair(s)):\n"),
            std::string::npos)
      << answer;
  // The A and B prefixes mark the edge that matched that option; an edge matching neither, like
  // sqlite run, has no prefix.
  EXPECT_NE(answer.find("   [same ctx] Apostgres run one →(caused)→ \"migration failed\" [negative]"
                        "  vs  Bmongo run one →(caused)→ \"good\" [positive]\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(
      answer.find("   [same ctx] Apostgres run two →(caused)→ \"good\" [positive]  vs  sqlite "
                  "run →(caused)→ \"good\" [positive]\n"),
      std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\nConclusion: same-context evidence favors B (3/4 contrasting pair(s)) "
                        "(outranks the pooled distribution)\n📐 Prediction #1 logged"),
            std::string::npos)
      << answer;
  // The Bench tag gets the closed-world replay note; the benchmark tag below does not.
  EXPECT_TRUE(answer.ends_with(
      "🧪 Closed-world decision (task_tag=Bench): instead of estimating — replay it. Apply the "
      "alternative in a sandbox, execute, then record the outcome with record_decision(…, "
      "context=<same as the original edge>). The prediction resolves automatically; over time "
      "prediction_report separates replayed facts from estimates.\n"));
  // The forks chose the verdict; the pooled nets (3 vs 1) still give the confidence.
  EXPECT_EQ(ledger(), "postgres|mongo|Bench|prefer_b|contrastive|0.5|NULL|open");
}

// Fork rows come in the order the plain join gave them (by edge a, then edge b), whichever side
// matched and whatever order they were stored in.
TEST_F(CounterfactualTest, ForkRowsKeepThePlainJoinOrder) {
  // Recorded first, this edge has the smallest id, so its pair sorts first.
  const int64_t other = edge("sqlite run", "ok", "positive", "db");
  std::vector<int64_t> x;
  for (const char* d : {"redis one", "redis two", "memcached one", "memcached two"}) {
    x.push_back(edge(d, "ok", "positive", "db"));
  }
  // Stored out of order; the first pair is found only through its edge b.
  fork(x[2], x[3]);
  fork(x[0], x[3]);
  fork(other, x[1]);
  fork(x[0], x[1]);

  // Sorted by edge a, the pairs run (other,x1), (x0,x1), (x0,x3), (x2,x3), which is the order of
  // the lines below.
  const std::string answer = counterfactual_query(memory(), "redis", "memcached", "db");
  const std::vector<std::string> in_order = {
      "] sqlite run →(caused)→ \"ok\" [positive]  vs  redis two",
      "] Aredis one →(caused)→ \"ok\" [positive]  vs  redis two",
      "] Aredis one →(caused)→ \"ok\" [positive]  vs  Bmemcached two",
      "] memcached one →(caused)→ \"ok\" [positive]  vs  Bmemcached two"};
  size_t last = 0;
  for (const auto& line : in_order) {
    SCOPED_TRACE(line);
    const size_t at = answer.find(line);
    ASSERT_NE(at, std::string::npos) << answer;
    // Each line must appear at or after the previous one.
    EXPECT_GE(at, last);
    last = at;
  }
}

// The fingerprint's unit separator, and any control character the context held, never reach
// the answer: the fork line shows "tag | context", or the context alone without a tag.
TEST_F(CounterfactualTest, ForkLineShowsAReadableFingerprint) {
  // The tag is lowercased, the doubled space collapsed and the control byte shown as a space:
  // "Prod  Cluster\x01" under Bench reads "bench | prod cluster ".
  const struct {
    const char* name;
    std::optional<std::string> tag;
    std::string context;
    std::string shown;
  } cases[] = {
      {"tag and context", "Bench", "Prod  Cluster\x01", "   [bench | prod cluster ] A"},
      {"context only", std::nullopt, "prod cluster", "   [prod cluster] A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing every stored edge with valid_to and dropping the forks leaves only the two edges
    // recorded in this case.
    exec("DELETE FROM decision_forks; UPDATE causal_edges SET valid_to = 1");
    for (const char* decision : {"postgres", "mongo"}) {
      // There is no fork() call here: giving both records the same tag and context is enough for
      // the fork line to appear.
      auto r = store::record_decision_full(store(), decision, "ok", "caused", 0.6, c.tag, "rule",
                                           1, "positive", c.context, std::nullopt);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    const std::string answer = counterfactual_query(memory(), "postgres", "mongo", c.tag);
    EXPECT_NE(answer.find(c.shown), std::string::npos) << answer;
    for (const char ch : answer) {
      // The UTF-8 bytes of the emoji read as 0x80 or more as unsigned char, so only control bytes
      // other than newline fail.
      EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n') << int{ch};
    }
  }
}

TEST_F(CounterfactualTest, ClosedWorldNoteOnlyForItsTags) {
  edge("tabs", "passed", "positive", "benchmark");
  edge("spaces", "failed", "negative", "benchmark");
  const std::string answer = counterfactual_query(memory(), "tabs", "spaces", "benchmark");
  EXPECT_NE(answer.find("📐 Prediction #1 logged"), std::string::npos) << answer;
  // The benchmark tag gets a prediction but not the closed-world note.
  EXPECT_EQ(answer.find("🧪"), std::string::npos);
}

// Options that start alike are ranked together once the store's index is up; the answer is the
// one each side's own search gives, and every episode a side found is still noted as read.
TEST_F(CounterfactualTest, OptionsRankedTogetherAnswerAndCountAsAlone) {
  const int64_t a = edge("deploy canary friday", "rollout passed", "positive");
  const int64_t b = edge("deploy canary monday", "rollout failed", "negative");
  edge("unrelated change", "nothing", std::nullopt);
  // The first call builds the index (each option searched alone); the second ranks them together.
  const std::string alone =
      counterfactual_query(memory(), "deploy canary friday", "deploy canary monday");
  const std::string together =
      counterfactual_query(memory(), "deploy canary friday", "deploy canary monday");
  // The second answer matches the first up to the prediction note, whose number differs between
  // the calls.
  EXPECT_EQ(together.substr(0, together.find("📐")), alone.substr(0, alone.find("📐")));
  EXPECT_NE(together.find("A. \"deploy canary friday\" (n=1): 1 positive"), std::string::npos)
      << together;
  // Both sides found both edges in each call: four reads each.
  for (int64_t id : {a, b}) {
    // Two calls with two sides each give 4 reads per edge.
    EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = " + std::to_string(id)), 4)
        << id;
  }
}

TEST_F(CounterfactualTest, SemanticHeaderOnlyWhenBothSidesAreSemantic) {
  // With embeddings on and every text embedded as {1, 0}, both sides rank by vector search.
  use_embeddings();
  embed_all_as({1, 0});
  for (int64_t id :
       {edge("blue deploy", "passed", "positive"), edge("green deploy", "failed", "negative")}) {
    ASSERT_TRUE(store::upsert_edge_embedding(store(), id, "shared", std::vector<float>{1, 0}).ok());
  }
  const std::string both = counterfactual_query(memory(), "blue", "green");
  EXPECT_NE(both.find("\n[semantic] Comparing recorded evidence:\n"), std::string::npos) << both;

  // Option B's embedding fails: it falls back to BM25 and the header says so.
  server_->script(nlohmann::json::array({{{"path", "/embeddings"}, {"embedding", {1, 0}}},
                                         {{"path", "/embeddings"}, {"status", 500}}}));
  const std::string mixed = counterfactual_query(memory(), "blue tone", "green tone");
  // One side on BM25 is enough to label the whole header bm25.
  EXPECT_NE(mixed.find("\n[bm25] Comparing recorded evidence:\n"), std::string::npos) << mixed;
}

}  // namespace
}  // namespace tarnwick::memory

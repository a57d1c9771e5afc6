/*
 * Exercises record_decision against a fresh store through the OpsTest fixture. Each test calls it,
 * then reads causal_edges, chunks, pending_predictions and edge_embeddings with SQL to check what
 * it wrote alongside the one-line answer. Model traffic goes to the fixture's scripted server, so
 * tests script chat and embedding replies and count requests by path. Edge ids start at 1 in the
 * fresh store and rise by one per successful call, which is how answers and queries name rows. The
 * last test cross-checks the contradiction pass against an independent scan of every candidate
 * edge.
 */
#include "core/memory/ops/record_decision.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>

#include "core/store/polarity.hpp"
#include "core/store/vectors.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

using nlohmann::json;

// The helpers build SQL by pasting strings in, so their arguments must not contain a single quote;
// every text the tests pass is plain.
class RecordDecisionTest : public testing::OpsTest {
 protected:
  // Inserts an open prediction between options a and b with the given verdict, then returns its
  // id, read back as the largest id in the table.
  int64_t add_prediction(const std::string& a, const std::string& b, const std::string& verdict) {
    exec(
        "INSERT INTO pending_predictions (created_at, option_a, option_b, verdict, method, "
        "confidence) VALUES (1, '" +
        a + "', '" + b + "', '" + verdict + "', 'contrastive', 0.5)");
    return scalar("SELECT MAX(id) FROM pending_predictions");
  }
  // Summarises a prediction as resolved_option/actual_polarity/correct, with a NULL correct shown
  // as 'null'. The result is 'open' whenever text yields no value.
  std::string prediction(int64_t id) {
    return text(
               "SELECT resolved_option || '/' || actual_polarity || '/' || "
               "COALESCE(CAST(correct AS TEXT), 'null') FROM pending_predictions WHERE id = " +
               std::to_string(id))
        .value_or("open");
  }
  // Reads an edge's stored outcome polarity, giving 'NULL' whenever text yields no value.
  std::string polarity_of(int64_t edge_id) {
    return text("SELECT outcome_polarity FROM causal_edges WHERE id = " + std::to_string(edge_id))
        .value_or("NULL");
  }
};

// Six calls with different sources. rule gets 0.7, user_feedback 0.95 and temporal 0.4. No source
// is labelled llm_inferred at 0.6. Any other source, including 'Rule', which differs only by case,
// keeps its own label at 0.6.
TEST_F(RecordDecisionTest, ConfidenceBySourceAndAnswer) {
  struct Case {
    std::optional<std::string_view> source;
    const char* label;
    double confidence;
    const char* shown;
  };
  const Case cases[] = {{std::nullopt, "llm_inferred", 0.6, "0.60"},
                        {"rule", "rule", 0.7, "0.70"},
                        {"user_feedback", "user_feedback", 0.95, "0.95"},
                        {"temporal", "temporal", 0.4, "0.40"},
                        {"Rule", "Rule", 0.6, "0.60"},
                        {"chain-link:x", "chain-link:x", 0.6, "0.60"}};
  // Ids are counted here because each successful call adds exactly one edge to an empty table.
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer =
        record_decision(memory(), "use redis", "latency improved", "caused", "perf", c.source);
    ++id;
    EXPECT_EQ(answer, "✅ Recorded: [perf] use redis →(caused)→ latency improved (confidence: " +
                          std::string(c.shown) + ", id: " + std::to_string(id) + ")");
    EXPECT_EQ(text("SELECT discovered_by FROM causal_edges WHERE id = " + std::to_string(id)),
              c.label);
    EXPECT_DOUBLE_EQ(
        std::stod(*text("SELECT confidence FROM causal_edges WHERE id = " + std::to_string(id))),
        c.confidence);
  }
  // Every call bumps changes_since_build once, so six recordings leave it at six.
  EXPECT_EQ(memory().changes_since_build.load(), std::size(cases));
}

// The 61-character decision is cut to 59 characters plus an ellipsis in the answer only. The
// outcome is 59 ASCII letters plus one two-byte letter: 60 characters and 61 bytes. It stays
// whole, so the limit counts characters, not bytes.
TEST_F(RecordDecisionTest, LongTextsShortenedInAnswerOnlyAndBadRelationRefused) {
  const std::string decision(61, 'd');
  const std::string outcome = std::string(59, 'o') + "é";  // 60 characters stay whole
  const std::string answer = record_decision(memory(), decision, outcome, "enabled", "t");
  EXPECT_EQ(answer, "✅ Recorded: [t] " + std::string(59, 'd') + "… →(enabled)→ " + outcome +
                        " (confidence: 0.60, id: 1)");
  // The chunk behind the edge keeps the full 61-character decision.
  EXPECT_EQ(text("SELECT text FROM chunks WHERE id = (SELECT from_id FROM causal_edges)"),
            decision);

  // 'causes' is refused as a relation while 'caused' is accepted; the refusal starts with the
  // failure prefix and carries some reason after it.
  const std::string refused = record_decision(memory(), "a", "b", "causes", "t");
  EXPECT_EQ(refused.rfind("❌ Failed to record: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("❌ Failed to record: ").size());
  // Only the first edge exists after the refusal.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 1);
  EXPECT_EQ(memory().changes_since_build.load(), 2u);  // the failed call counts too
}

TEST_F(RecordDecisionTest, PolarityFromJudgeSwitchAndKeywordFallback) {
  // No model: keyword rules; an outcome with no cue is neutral.
  record_decision(memory(), "d", "the sky is blue", "caused", "t");
  EXPECT_EQ(polarity_of(1), "neutral");

  // With chat pointed at the server, exactly one judge request decides the polarity, and its
  // 'mixed' reply is stored as given.
  use_llm();
  chat_reply(R"({"polarity": "mixed"})");
  record_decision(memory(), "d", "it failed", "caused", "t");
  EXPECT_EQ(polarity_of(2), "mixed");
  EXPECT_EQ(requests_to("/chat/completions"), 1u);

  // A judge that errors falls back to the keyword rules without a word.
  server_->script({{"path", "/chat/completions"}, {"status", 500}, {"body", "down"}});
  const std::string answer =
      record_decision(memory(), "d", "it crashed with an error", "caused", "t");
  EXPECT_EQ(answer.rfind("✅ Recorded:", 0), 0u) << answer;
  // 'crashed with an error' carries negative cues, so the keyword fallback stores negative and the
  // answer still reports success.
  EXPECT_EQ(polarity_of(3), "negative");

  // The switch, even empty, keeps the model out of it.
  setenv("TARNWICK_NO_LLM_POLARITY", "", 1);
  // Counting before and after shows the judge gets no request at all while the variable merely
  // exists.
  const size_t before = requests_to("/chat/completions");
  record_decision(memory(), "d", "works great, fixed", "caused", "t");
  EXPECT_EQ(requests_to("/chat/completions"), before);
  EXPECT_EQ(polarity_of(4), "positive");
}

// Each case records one option of a fresh prediction. The resolution stores the chosen side in
// lower case and the outcome polarity. correct is 1 when the preferred side succeeded or the other
// side failed, 0 when the other side succeeded, and NULL for no_difference or a neutral outcome.
// Example: prefer_a with B recorded and 'failed' gives b/negative/1, because the unpreferred
// option went wrong.
TEST_F(RecordDecisionTest, ResolvesPredictionsByVerdictOptionAndPolarity) {
  struct Case {
    const char* verdict;
    const char* recorded;  // "A" or "B"
    const char* outcome;
    const char* expected;
  };
  const Case cases[] = {
      {"prefer_a", "A", "success", "a/positive/1"},
      {"prefer_a", "B", "success", "b/positive/0"},
      {"prefer_a", "B", "failed", "b/negative/1"},
      {"prefer_b", "A", "success", "a/positive/0"},
      {"prefer_b", "B", "success", "b/positive/1"},
      {"prefer_b", "A", "failed", "a/negative/1"},
      {"no_difference", "A", "success", "a/positive/null"},
      {"prefer_a", "A", "the sky is blue", "a/neutral/null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verdict) + " " + c.recorded + " " + c.outcome);
    // Both names use n before it is incremented, so every case gets option names no earlier
    // prediction has, and only its own prediction can match.
    const std::string a = "option A" + std::to_string(n);
    const std::string b = "option B" + std::to_string(n++);
    const int64_t id = add_prediction(a, b, c.verdict);
    const std::string answer =
        record_decision(memory(), std::string(c.recorded) == "A" ? a : b, c.outcome, "caused", "t");
    // Each call resolves exactly one prediction, as the notice line states.
    EXPECT_NE(answer.find("\n📐 Resolved 1 pending prediction(s) about this decision — see "
                          "prediction_report."),
              std::string::npos)
        << answer;
    EXPECT_EQ(prediction(id), c.expected);
  }

  // A second recording leaves the resolved row alone and counts nothing.
  const int64_t id = add_prediction("ship it", "wait", "prefer_a");
  record_decision(memory(), "ship it", "success", "caused", "t");
  // The second call finds no open prediction for 'ship it', so its answer has no 📐 line, and the
  // earlier a/positive/1 survives the later failure.
  const std::string again = record_decision(memory(), "ship it", "failed badly", "caused", "t");
  EXPECT_EQ(again.find("📐"), std::string::npos);
  EXPECT_EQ(prediction(id), "a/positive/1");
}

// A decision text matches whether it was stored as option_a or option_b, so 'deploy friday'
// resolves both predictions that name it.
TEST_F(RecordDecisionTest, TwoOpenPredictionsResolvedTogether) {
  add_prediction("deploy friday", "deploy monday", "prefer_b");
  add_prediction("skip review", "deploy friday", "prefer_a");
  add_prediction("unrelated", "other", "prefer_a");
  const std::string answer = record_decision(memory(), "deploy friday", "outage", "caused", "ops");
  EXPECT_EQ(answer,
            "✅ Recorded: [ops] deploy friday →(caused)→ outage (confidence: 0.60, id: 1)\n📐 "
            "Resolved 2 pending prediction(s) about this decision — see prediction_report.");
  // The one open row left is the unrelated prediction.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_predictions WHERE resolved_at IS NULL"), 1);
}

// The influence line lists known edge ids and reports unknown ones apart. Id 1 exists and 99 does
// not. A repeated unknown id is reported once, with 'none recorded' when no id was known. An empty
// list adds no line.
TEST_F(RecordDecisionTest, InfluenceNotice) {
  record_decision(memory(), "base", "ok", "caused", "t");
  EXPECT_EQ(record_decision(memory(), "d2", "ok", "caused", "t", std::nullopt, std::nullopt,
                            std::vector<int64_t>{1, 99}),
            "✅ Recorded: [t] d2 →(caused)→ ok (confidence: 0.60, id: 2)\n🔗 Influenced by: #1 "
            "(skipped unknown id(s): #99)");
  EXPECT_EQ(record_decision(memory(), "d3", "ok", "caused", "t", std::nullopt, std::nullopt,
                            std::vector<int64_t>{99, 99}),
            "✅ Recorded: [t] d3 →(caused)→ ok (confidence: 0.60, id: 3)\n🔗 Influenced by: none "
            "recorded (skipped unknown id(s): #99)");
  EXPECT_EQ(record_decision(memory(), "d4", "ok", "caused", "t", std::nullopt, std::nullopt,
                            std::vector<int64_t>{}),
            "✅ Recorded: [t] d4 →(caused)→ ok (confidence: 0.60, id: 4)");
}

// With the graph built first, recording must add both endpoint chunks of the new edge as graph
// nodes without another build call.
TEST_F(RecordDecisionTest, GraphLearnsTheNewEdge) {
  ensure_graph_built(memory());
  ASSERT_TRUE(graph_is_built(memory()));
  record_decision(memory(), "enable the cache", "pages load fast", "caused", "t");
  const std::string from = *text("SELECT from_id FROM causal_edges WHERE id = 1");
  const std::string to = *text("SELECT to_id FROM causal_edges WHERE id = 1");
  EXPECT_TRUE(graph_has_node(memory(), from));
  EXPECT_TRUE(graph_has_node(memory(), to));
}

// Worked numbers: e1 has norm 1. at_threshold has norm sqrt(289+100+9+1+1)=20, so its cosine with
// e1 is 17/20=0.85. below has norm sqrt(403)≈20.07, so its cosine is ≈0.847.
TEST_F(RecordDecisionTest, VectorStoredAndContradictionPassRetiresNearNegatives) {
  use_embeddings();
  // Unit vector e1 against vectors whose cosine with it is 17/20 = 0.85 exactly, or just below.
  const json e1 = {1, 0, 0, 0, 0};
  const json at_threshold = {17, 10, 3, 1, 1};
  const json below = {17, 10, 3, 1, 2};
  // Scripts one embedding reply per call, so each recording gets exactly the vector given.
  auto record_with = [&](const json& v, const std::string& d, const std::string& outcome) {
    server_->script({{"path", "/embeddings"}, {"embedding", v}});
    return record_decision(memory(), d, outcome, "caused", "t");
  };
  record_with(at_threshold, "restart the broker", "webhooks failed");      // 1: negative, retired
  record_with(below, "restart the queue", "webhooks failed");              // 2: just below, kept
  record_with({0, 0, 0, 0, 1}, "restart the worker", "tests passed now");  // 3: positive, kept
  // Edge 4 sits at the threshold but is neutral.
  record_with(at_threshold, "reboot the broker", "the sky is blue");       // 4: neutral, kept
  // With its stored polarity cleared, edge 4 must be judged from its outcome text, which has no
  // cue, so it still does not count as negative.
  exec("UPDATE causal_edges SET outcome_polarity = NULL WHERE id = 4");
  record_with(e1, "bounce the broker", "went down again, failed");  // 5: negative new
  // Recording edge 5, itself negative, retires nothing, not even edge 1 at the threshold.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"), 0);

  const std::string answer = record_with(e1, "restart broker safely", "all good, success");  // 6
  EXPECT_EQ(answer.rfind("✅ Recorded:", 0), 0u);
  EXPECT_EQ(answer.find("\n"), std::string::npos);  // retirements are not announced
  // All six edges, retired or not, have a vector stored under model 'shared'.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM edge_embeddings WHERE model = 'shared'"), 6);
  std::string retired;
  for (int id = 1; id <= 6; ++id) {
    retired +=
        scalar("SELECT valid_to IS NOT NULL FROM causal_edges WHERE id = " + std::to_string(id))
            ? "x"
            : ".";
  }
  // Edge 1 is retired at exactly 0.85, so the bound is inclusive, and edge 5 at cosine 1. Edge 2
  // at ≈0.847, positive orthogonal edge 3 and neutral edge 4 stay.
  EXPECT_EQ(retired, "x...x.");
  // Retiring closes the edge without naming a successor.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE superseded_by IS NOT NULL"), 0);
}

// The polarity judge runs before the embedding request, and a relation refusal stops before any
// embedding is asked for.
TEST_F(RecordDecisionTest, EmbeddingFollowsThePolarityJudgeAndARefusedEdgeSendsNone) {
  use_embeddings();
  use_llm();
  embed_all_as({1, 0, 0});
  chat_reply(R"({"polarity": "negative"})");
  // The refused call sends no embedding request, though it does leave one other request behind;
  // that is why three requests are expected below and the judge reply is scripted again.
  EXPECT_EQ(record_decision(memory(), "a", "b", "causes", "t").rfind("❌", 0), 0u);
  EXPECT_EQ(requests_to("/embeddings"), 0u);

  chat_reply(R"({"polarity": "negative"})");
  const std::string answer = record_decision(memory(), "a", "b", "caused", "t");
  EXPECT_EQ(answer.rfind("✅ Recorded:", 0), 0u) << answer;
  std::vector<std::string> paths;
  for (const auto& r : server_->requests()) paths.push_back(r["path"].get<std::string>());
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[1], "/chat/completions");
  EXPECT_EQ(paths[2], "/embeddings");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM edge_embeddings WHERE edge_id = 1"), 1);
}

// Candidates whose stored vector cannot be decoded or gives no cosine are passed over. Without the
// two rewrites, both negative edges would share the new vector e1 and be retired by the positive
// third recording.
TEST_F(RecordDecisionTest, ContradictionPassSkipsUnreadableAndNanVectors) {
  use_embeddings();
  embed_all_as({1, 0, 0, 0, 0});
  record_decision(memory(), "restart the broker", "webhooks failed", "caused", "t");  // 1
  record_decision(memory(), "restart the queue", "webhooks failed", "caused", "t");   // 2
  // Edge 1's vector reads as five NaNs (no cosine at all); edge 2's blob is not whole floats.
  exec(
      "UPDATE edge_embeddings SET vector = X'0000C07F0000C07F0000C07F0000C07F0000C07F' "
      "WHERE edge_id = 1");
  // Five bytes cannot be read as whole 4-byte floats.
  exec("UPDATE edge_embeddings SET vector = X'0000803F00' WHERE edge_id = 2");
  record_decision(memory(), "bounce the broker", "all good, success", "caused", "t");
  // Nothing is retired: both candidates were skipped.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"), 0);
}

TEST_F(RecordDecisionTest, ContradictionPassRetiresWhatReadingEveryCandidateWould) {
  // A random store of edges with vectors near and far from the new ones (NaN, zero, other
  // lengths, bad blobs, NULL polarities), changed between recordings by plain writes; each
  // positive recording must retire exactly the edges the full candidate scan selects.
  use_embeddings();
  // The fixed seed makes the random store and every round the same on each run.
  std::mt19937 rng(9);
  const std::vector<std::string> outcomes = {"webhooks failed", "all good, success",
                                             "the sky is blue", "crashed with an error"};
  // One vector in ten is all zeros, one in ten has only three components, and the rest have four
  // components led by 1 with random 0s and 1s, so many pairs land close together.
  const auto random_vector = [&]() -> json {
    switch (rng() % 10) {
      case 0: return {0, 0, 0, 0};
      case 1: return {1, 0, 0};
      default: {
        json v = json::array({1});
        for (int k = 0; k < 3; ++k) v.push_back(static_cast<int>(rng() % 2));
        return v;
      }
    }
  };
  // An independent model of the pass. It reads every unretired edge with another decision text and
  // a stored vector, and drops undecodable blobs and cosines below 0.85; the negated comparison
  // also drops NaN. A NULL polarity is judged by the keyword rules on the outcome text.
  const auto expected_retirements = [&](const std::string& decision,
                                        const std::vector<float>& v) {
    std::set<int64_t> out;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "SELECT ce.id, ct.text, ce.outcome_polarity, ee.vector FROM causal_edges ce "
        "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
        "JOIN edge_embeddings ee ON ee.edge_id = ce.id "
        "WHERE cf.text != ?1 AND ce.valid_to IS NULL");
    stmt->bind(1, decision);
    while (*stmt->step()) {
      auto old = store::decode_vector(*store::row_get_blob(*stmt, 3));
      if (!old.ok() || !(store::cosine_similarity(v, *old) >= 0.85)) continue;
      auto polarity = stmt->get_opt_text(2);
      const bool negative =
          *polarity ? **polarity == "negative"
                    : store::infer_outcome_polarity(*stmt->get_text(1)) ==
                          store::Polarity::kNegative;
      if (negative) out.insert(*stmt->get_int64(0));
    }
    return out;
  };
  // Ids of every edge closed so far.
  const auto retired = [&] {
    std::set<int64_t> out;
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached("SELECT id FROM causal_edges WHERE valid_to IS NOT NULL");
    while (*stmt->step()) out.insert(*stmt->get_int64(0));
    return out;
  };
  // Sixty seeded recordings. About one in four gets the neutral outcome and the rest 'webhooks
  // failed', each suffixed with its index so texts differ; only 25 decision texts make repeats
  // likely.
  for (int i = 0; i < 60; ++i) {
    embed_all_as(random_vector());
    record_decision(memory(), "decision " + std::to_string(rng() % 25),
                    fmt::format("{} {}", outcomes[rng() % 4 == 0 ? 2 : 0], i), "caused", "t");
  }
  size_t retirements = 0;
  for (int round = 0; round < 15; ++round) {
    // Picks any of the 60 edges to disturb before this round's positive recording.
    const int64_t any = 1 + static_cast<int64_t>(rng() % 60);
    // Rounds cycle through five disturbances: clear a polarity, truncate a vector blob, overwrite
    // a vector with another fixed blob, revive a retired edge (the default branch, round % 5 ==
    // 3), or set a third of all polarities negative and a third positive.
    switch (round % 5) {
      case 0:
        exec("UPDATE causal_edges SET outcome_polarity = NULL WHERE id = " + std::to_string(any));
        break;
      case 4:  // kept edges become candidates, and candidates stop being ones
        exec("UPDATE causal_edges SET outcome_polarity = CASE (id + " + std::to_string(round) +
             ") % 3 WHEN 0 THEN 'negative' WHEN 1 THEN 'positive' ELSE outcome_polarity END");
        break;
      case 1:
        exec("UPDATE edge_embeddings SET vector = X'0000803F00' WHERE edge_id = " +
             std::to_string(any));
        break;
      case 2:
        exec("UPDATE edge_embeddings SET vector = X'0000C07F0000803F0000000000000000' WHERE "
             "edge_id = " + std::to_string(any));
        break;
      default:
        exec("UPDATE causal_edges SET valid_to = NULL WHERE id = " + std::to_string(any));
    }
    // The new vector has four components led by 1, so it sits at or near many stored ones.
    const json v = {1, static_cast<int>(rng() % 2), static_cast<int>(rng() % 2), 0};
    std::vector<float> vf;
    for (const auto& x : v) vf.push_back(x.get<float>());
    const std::string decision = "decision " + std::to_string(rng() % 25);
    // Both snapshots are taken before recording, so the expectation sees the store exactly as the
    // pass will.
    const auto before = retired();
    const auto expected = expected_retirements(decision, vf);
    embed_all_as(v);
    // A text of its own, so the vector is the one scripted, not one the client cached.
    record_decision(memory(), decision, fmt::format("all good, success {}", round), "caused",
                    "t");
    std::set<int64_t> now_retired;
    for (int64_t id : retired()) {
      if (!before.count(id)) now_retired.insert(id);
    }
    // The store write itself closes earlier negative edges of the same decision text.
    std::set<int64_t> by_pass;
    // Closures of same-decision edges are left out here, matching the cf.text != ?1 filter in the
    // model.
    for (int64_t id : now_retired) {
      const auto cause = text(
          "SELECT cf.text FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
          "WHERE ce.id = " +
          std::to_string(id));
      if (cause != decision) by_pass.insert(id);
    }
    EXPECT_EQ(by_pass, expected) << "round " << round;
    retirements += expected.size();
  }
  // The seeded run must actually retire more than three edges, or the comparison would prove
  // little.
  EXPECT_GT(retirements, 3u);
}

}  // namespace
}  // namespace tarnwick::memory

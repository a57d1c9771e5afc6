/*
 * Tests the store's audit scans against small graphs of causal edges built by hand. The fixture
 * seeds decision and outcome chunks, and edge() adds one edge per call, so each test builds
 * exactly the graph it measures. The tests cover per-tag polarity skew, decisions repeated with
 * one unchanging polarity, confidence drift, bias flags, and decoding of recall audit rows. One
 * test checks both grouping scans against a reference computed from raw rows of 400 seeded random
 * edges.
 */
#include "core/store/audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/store/polarity.hpp"

#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class AuditTest : public StoreTest {
 protected:
  // dA and dB act as decisions, and oP, oFail and oPlain act as outcomes whose texts decide
  // polarity when an edge stores none.
  void SetUp() override {
    StoreTest::SetUp();
    exec(
        "INSERT INTO chunks (id, text, created_at) VALUES ('dA', 'deploy', 1), "
        "('dB', 'rollback', 1), ('oP', 'done', 1), ('oFail', 'build failed', 1), "
        "('oPlain', 'something happened', 1)");
  }
  // polarity, tag and valid_to are spliced in as raw SQL literals, so callers pass quoted text
  // such as "'t1'" or the word NULL; a non-NULL valid_to retires the edge.
  int64_t edge(const std::string& from, const std::string& to, const std::string& polarity,
               const std::string& tag = "NULL", double confidence = 0.5,
               const std::string& valid_to = "NULL") {
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, "
        "outcome_polarity, task_tag, confidence, valid_to) VALUES ('" +
        from + "', '" + to + "', 'caused', 1, 1, " + polarity + ", " + tag + ", " +
        std::to_string(confidence) + ", " + valid_to + ")");
    // The new edge's id is read back as the largest id, since nothing else inserts between the two
    // statements.
    return scalar("SELECT MAX(id) FROM causal_edges");
  }
};

TEST_F(AuditTest, PolaritySkewByTask) {
  // t1: 3 positive, 1 negative, 2 neutral.
  for (int i = 0; i < 3; ++i) edge("dA", "oP", "'positive'", "'t1'");
  edge("dA", "oP", "'negative'", "'t1'");
  edge("dA", "oP", "'neutral'", "'t1'");
  edge("dA", "oPlain", "NULL", "'t1'");
  // t2: a tie, counted as positive; the NULL polarity falls back to the outcome text.
  edge("dA", "oP", "'positive'", "'t2'");
  edge("dA", "oP", "'positive'", "'t2'");
  edge("dA", "oFail", "NULL", "'t2'");
  edge("dA", "oP", "'negative'", "'t2'");
  edge("dA", "oP", "'negative'", "'t2'", 0.5, "7");  // retired: ignored
  // t3: nothing polarized.
  edge("dA", "oP", "'mixed'", "'t3'");
  edge("dA", "oP", "'neutral'", "'t3'");
  edge("dA", "oP", "'positive'");  // untagged

  auto all = polarity_skew_by_task(store(), 0, 0.0);
  ASSERT_TRUE(all.ok());
  // t3 has no positive or negative edge, and the untagged edge has no tag, so neither forms a
  // group.
  ASSERT_EQ(all->size(), 2u);
  // t1 has 3 positive and 1 negative, so dominant_ratio is 3/4 = 0.75; its neutral edge and its
  // NULL edge toward oPlain still count among the 6 edge_ids.
  EXPECT_EQ((*all)[0].task_tag, "t1");
  EXPECT_EQ((*all)[0].polarized, 4u);
  EXPECT_DOUBLE_EQ((*all)[0].dominant_ratio, 0.75);
  EXPECT_TRUE((*all)[0].dominant_positive);
  EXPECT_EQ((*all)[0].edge_ids.size(), 6u);
  EXPECT_EQ((*all)[1].task_tag, "t2");
  // t2 has 2 positive against the stored negative plus oFail's inferred negative, so the ratio is
  // 2/4 = 0.5 and the tie goes to positive.
  EXPECT_DOUBLE_EQ((*all)[1].dominant_ratio, 0.5);
  EXPECT_TRUE((*all)[1].dominant_positive);

  // The second argument is a floor on polarized edges; both tags have only 4, which is below 5.
  auto strict = polarity_skew_by_task(store(), 5, 0.0);
  ASSERT_TRUE(strict.ok());
  EXPECT_TRUE(strict->empty());
  // The third argument is a floor on dominant_ratio; 0.75 passes 0.7 and 0.5 does not.
  auto ratio = polarity_skew_by_task(store(), 0, 0.7);
  ASSERT_TRUE(ratio.ok());
  ASSERT_EQ(ratio->size(), 1u);
  EXPECT_EQ((*ratio)[0].task_tag, "t1");
}

TEST_F(AuditTest, LowVarianceDecisions) {
  // Grouping ignores tags, and the 'mixed' edge that follows is unpolarized, so it adds neither a
  // repetition nor variation.
  for (int i = 0; i < 3; ++i) edge("dA", "oP", "'positive'", i ? "'x'" : "'y'");
  edge("dA", "oP", "'mixed'");
  edge("dB", "oP", "'positive'");
  edge("dB", "oFail", "NULL");  // inferred negative: varied
  edge("dB", "oP", "'positive'");

  // rollback also has 3 polarized edges, but it is dropped for mixing polarities, not for its
  // count.
  auto got = low_variance_decisions(store(), 3);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].decision_text, "deploy");
  EXPECT_EQ((*got)[0].repetitions, 3u);
  EXPECT_EQ((*got)[0].edge_ids.size(), 3u);
  EXPECT_EQ((*got)[0].polarity, Polarity::kPositive);
  auto higher = low_variance_decisions(store(), 4);
  ASSERT_TRUE(higher.ok());
  EXPECT_TRUE(higher->empty());
}

// The grouping scans against a plain reading of their rules on random edges: decisions that share
// a text across chunks, stored and inferred polarities, tags, retired edges.
TEST_F(AuditTest, GroupingScansMatchTheirRulesOnRandomEdges) {
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d0', 'deploy', 1), "
       "('d1', 'cache warm', 1), ('d2', 'cache warm', 1), ('d3', 'retry later', 1), "
       "('oPass', 'tests passed', 1)");
  // d1 and d2 share the text 'cache warm', so grouping by chunk id instead of text would diverge
  // from the reference.
  static const char* const kFrom[] = {"dA", "dB", "d0", "d1", "d2", "d3"};
  static const char* const kTo[] = {"oP", "oFail", "oPlain", "oPass"};
  // NULL appears twice, so about two edges in five infer polarity from the outcome text.
  static const char* const kPolarity[] = {"NULL", "NULL", "'positive'", "'negative'", "'mixed'"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 400; ++i) {
    // About one edge in four is untagged; the rest draw t0 to t3.
    const std::string tag = rng() % 4 == 0 ? "NULL" : "'t" + std::to_string(rng() % 4) + "'";
    const size_t from = rng() % 6;
    std::string to = kTo[rng() % 4];
    std::string polarity = kPolarity[rng() % 5];
    if (from == 3 || from == 4) {  // one text over two chunks, always succeeding or unpolarized
      polarity = rng() % 3 == 0 ? "'mixed'" : rng() % 2 ? "'positive'" : "NULL";
      if (polarity == "NULL") to = "oPass";
    } else if (from == 5) {  // always failing
      polarity = rng() % 2 ? "'negative'" : "NULL";
      if (polarity == "NULL") to = "oFail";
    }
    // About one edge in ten gets valid_to 9 and is retired, so the reference must drop it as the
    // scans do.
    edge(kFrom[from], to, polarity, tag, 0.5, rng() % 10 == 0 ? "9" : "NULL");
  }
  struct Row {
    std::string tag;  // "" for none
    std::string decision;
    std::optional<Polarity> polarity;
    int64_t id = 0;
  };
  std::vector<Row> rows;  // live edges in the scans' row order
  {
    // Reads every live edge together with both chunk texts; the block releases the connection and
    // statement before the scans run.
    auto conn = checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "SELECT COALESCE(ce.task_tag, ''), cf.text, ce.outcome_polarity, ct.text, ce.id "
        "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = "
        "ce.to_id WHERE ce.valid_to IS NULL");
    while (*stmt->step()) {
      Row r{std::string(stmt->text_view_at(0)), std::string(stmt->text_view_at(1)), {},
            stmt->int64_at(4)};
      // This mirrors the expected rule: a stored polarity wins, NULL falls back to the outcome
      // text, and anything else, such as 'mixed', is neutral and left out of r.polarity.
      Polarity p = stmt->is_null(2) ? infer_outcome_polarity(stmt->text_view_at(3))
                   : stmt->text_view_at(2) == "positive" ? Polarity::kPositive
                   : stmt->text_view_at(2) == "negative" ? Polarity::kNegative
                                                          : Polarity::kNeutral;
      if (p == Polarity::kPositive || p == Polarity::kNegative) r.polarity = p;
      rows.push_back(r);
    }
  }
  // Low-variance decisions: per text in first-seen order among polarized rows.
  std::vector<LowVarianceDecision> expected;
  // Runs parallel to expected and is set once a text shows a polarity other than its first one.
  std::vector<bool> varied;
  for (const Row& r : rows) {
    if (!r.polarity) continue;
    auto it = std::find_if(expected.begin(), expected.end(),
                           [&](const auto& d) { return d.decision_text == r.decision; });
    if (it == expected.end()) {
      expected.push_back({r.decision, {}, 0, *r.polarity});
      varied.push_back(false);
      it = expected.end() - 1;
    }
    if (it->polarity != *r.polarity) varied[static_cast<size_t>(it - expected.begin())] = true;
    it->edge_ids.push_back(r.id);
    ++it->repetitions;
  }
  // Walks backward, so erasing index k never shifts an index not yet visited.
  for (size_t k = expected.size(); k-- > 0;) {
    if (varied[k] || expected[k].repetitions < 3) expected.erase(expected.begin() + k);
  }
  // stable_sort keeps first-seen order among equal repetition counts.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.repetitions > b.repetitions; });
  auto got = low_variance_decisions(store(), 3);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), expected.size());
  // Keeps the comparison from passing vacuously; 'retry later' and 'cache warm' are uniform by
  // construction, so some decision should qualify.
  ASSERT_FALSE(expected.empty());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ((*got)[k].decision_text, expected[k].decision_text);
    EXPECT_EQ((*got)[k].edge_ids, expected[k].edge_ids);
    EXPECT_EQ((*got)[k].repetitions, expected[k].repetitions);
    EXPECT_EQ((*got)[k].polarity, expected[k].polarity);
  }
  // Polarity skew: every tagged live edge of a tag, in first-seen order of the tags.
  auto skews = polarity_skew_by_task(store(), 0, 0.0);
  ASSERT_TRUE(skews.ok());
  size_t tags_seen = 0;
  for (const TaskPolaritySkew& skew : *skews) {
    std::vector<int64_t> ids;
    uint64_t positive = 0;
    uint64_t negative = 0;
    // Every live edge with the tag joins edge_ids, polarized or not; only positive and negative
    // edges add to the tallies.
    for (const Row& r : rows) {
      if (r.tag != skew.task_tag) continue;
      ids.push_back(r.id);
      positive += r.polarity == Polarity::kPositive;
      negative += r.polarity == Polarity::kNegative;
    }
    ++tags_seen;
    EXPECT_EQ(skew.edge_ids, ids) << skew.task_tag;
    EXPECT_EQ(skew.polarized, positive + negative) << skew.task_tag;
    EXPECT_EQ(skew.dominant_positive, positive >= negative) << skew.task_tag;
  }
  // Four groups are expected, one for each tag value the generator draws; untagged edges, read as
  // "", form none.
  EXPECT_EQ(tags_seen, 4u);
}

TEST_F(AuditTest, ConfidenceDrift) {
  // There are seven older edges at 0.75, then three newer ones at 0.25. With window 3, the recent
  // mean is 0.25 and the older mean is 0.75, so delta = -0.5, a drop that meets min_delta 0.5.
  for (int i = 0; i < 7; ++i) edge("dA", "oP", "NULL", "NULL", 0.75);
  for (int i = 0; i < 3; ++i) edge("dA", "oP", "NULL", "NULL", 0.25);
  auto drift = confidence_drift(store(), 3, 0.5);
  ASSERT_TRUE(drift.ok());
  ASSERT_TRUE(drift->has_value());
  EXPECT_EQ((*drift)->window, 3);
  EXPECT_DOUBLE_EQ((*drift)->recent_average, 0.25);
  EXPECT_DOUBLE_EQ((*drift)->older_average, 0.75);
  EXPECT_DOUBLE_EQ((*drift)->delta, -0.5);

  struct Case {
    int64_t window;
    double min_delta;
  };
  // No result comes back when the 0.5 drop is under 0.6, when the window is zero or negative, or
  // when it spans all 10 edges or more, which leaves no older edges.
  for (const Case& c : {Case{3, 0.6}, Case{0, 0.0}, Case{10, 0.0}, Case{11, 0.0}, Case{-2, 0.0}}) {
    SCOPED_TRACE(c.window);
    auto none = confidence_drift(store(), c.window, c.min_delta);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(AuditTest, BiasFlagAndAuditRows) {
  // A retired edge still takes a flag, a second call overwrites the first, and an unknown id is
  // not an error.
  int64_t retired = edge("dA", "oP", "NULL", "NULL", 0.5, "3");
  ASSERT_TRUE(set_bias_flag(store(), retired, "first").ok());
  ASSERT_TRUE(set_bias_flag(store(), retired, "skewed").ok());
  ASSERT_TRUE(set_bias_flag(store(), 999, "x").ok());
  EXPECT_EQ(text("SELECT bias_flag FROM causal_edges"), "skewed");

  // Row 2 holds seeds and results that do not parse, including an unclosed run of 200 brackets;
  // both must decode to JSON null rather than fail the read.
  exec(
      "INSERT INTO recall_audit (created_at, query, task_tag, server, mode, seeds_json, "
      "activated_nodes, max_hop, results_json, latency_ms, result_count) VALUES "
      "(1, 'q1', NULL, 's', 'm', '[1,2]', 3, 2, '{\"a\":1}', 1.5, 2), "
      "(2, 'q2', 't', 's', 'm', 'not json', 0, 0, '" +
      std::string(200, '[') + "', 2, 0)");
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  const char* sql =
      "SELECT id, created_at, query, task_tag, server, mode, seeds_json, activated_nodes, "
      "max_hop, results_json, latency_ms, result_count FROM recall_audit ORDER BY id DESC "
      "LIMIT ?1";
  auto stmt = (*conn)->prepare(sql);
  (*stmt)->bind(1, 10);
  // Rows keep the statement's id-descending order, so q2 comes first.
  auto rows = collect_recall_audit_rows(**stmt);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].query, "q2");
  EXPECT_TRUE((*rows)[0].seeds_json.is_null());
  EXPECT_TRUE((*rows)[0].results_json.is_null());
  EXPECT_EQ((*rows)[0].task_tag, "t");
  EXPECT_EQ((*rows)[1].seeds_json, nlohmann::json::array({1, 2}));
  EXPECT_EQ((*rows)[1].results_json["a"], 1);
  EXPECT_DOUBLE_EQ((*rows)[1].latency_ms, 1.5);

  (*stmt)->reset();
  // After the reset the statement runs again, and a non-numeric max_hop now makes the whole
  // collection return an error.
  ASSERT_TRUE((*conn)->exec("UPDATE recall_audit SET max_hop = 'far' WHERE id = 1").ok());
  (*stmt)->bind(1, 10);
  EXPECT_FALSE(collect_recall_audit_rows(**stmt).ok());
}

}  // namespace
}  // namespace tarnwick::store

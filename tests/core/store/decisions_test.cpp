#include "core/store/decisions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/edges.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

constexpr int64_t kNow = 1'760'000'000;

class DecisionsTest : public StoreTest {
 protected:
  struct Write {
    std::string decision = "Use Redis";
    std::string outcome = "latency dropped";
    std::string relation = "caused";
    std::optional<std::string> task_tag = std::nullopt;
    std::optional<std::string> polarity = std::nullopt;
    std::optional<std::string> context = std::nullopt;
    std::optional<std::vector<int64_t>> influenced_by = std::nullopt;
  };

  Result<RecordedDecision> record(const Write& w) {
    return record_decision_full(store(), w.decision, w.outcome, w.relation, 0.8, w.task_tag,
                                "test", 1000, w.polarity, w.context, w.influenced_by);
  }
  int64_t edge(const Write& w) {
    auto r = record(w);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r->edge_id : -1;
  }
  std::optional<int64_t> valid_to(int64_t id) { return (*get_edge(store(), id))->valid_to; }

  clock::ScopedFakeClock clock_{kNow};
};

TEST_F(DecisionsTest, PositiveOutcomeRetiresEarlierFailuresOfTheSameDecision) {
  // Recorded first: as a positive outcome it would itself retire the failures below.
  int64_t unjudged_fixed = edge({.outcome = "build failed, then fixed"});
  int64_t failed = edge({.outcome = "deploy crashed"});
  int64_t unjudged_fail = edge({.outcome = "build failed"});
  int64_t other_case = edge({.decision = "use redis", .outcome = "it crashed"});
  // A stored polarity wins over the words: these read as failures but are not stored as one.
  int64_t stored_neutral = edge({.outcome = "it crashed", .polarity = "neutral"});
  int64_t stored_mixed = edge({.outcome = "deploy crashed", .polarity = "mixed"});
  clock_.advance(10);
  auto fixed = record({.outcome = "all good", .polarity = "positive"});
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(valid_to(failed), kNow + 10);
  EXPECT_EQ(valid_to(unjudged_fail), kNow + 10);
  EXPECT_FALSE(valid_to(unjudged_fixed).has_value());
  EXPECT_FALSE(valid_to(other_case).has_value());  // decision text matches byte for byte
  EXPECT_FALSE(valid_to(stored_neutral).has_value());
  EXPECT_FALSE(valid_to(stored_mixed).has_value());
  EXPECT_FALSE(valid_to(fixed->edge_id).has_value());
  auto row = *get_edge(store(), fixed->edge_id);
  EXPECT_EQ(row->from_id, fixed->decision_id);
  EXPECT_EQ(row->decision, "Use Redis");
  EXPECT_EQ(row->outcome, "all good");
  EXPECT_EQ(row->discovered_at, kNow + 10);
  EXPECT_EQ(row->event_time, 1000);
  EXPECT_EQ(row->outcome_polarity, "positive");
  EXPECT_FALSE(row->superseded_by.has_value());
}

// A decision's earlier failures are looked up through the index of the edges that can still be
// retired, which holds everything the lookups read: its past successes cost a write nothing, and
// of the edges without a polarity only those past the decision's watermark are visited.
TEST_F(DecisionsTest, EarlierFailuresAreReadThroughTheOpenFailuresIndex) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  const struct {
    const char* sql;
    const char* step;
  } cases[] = {
      {"SELECT id, to_id FROM causal_edges WHERE from_id = ?1 AND valid_to IS NULL"
       " AND outcome_polarity = 'negative'",
       "SEARCH causal_edges USING COVERING INDEX idx_causal_open_failures "
       "(from_id=? AND outcome_polarity=?)"},
      {"SELECT id, to_id FROM causal_edges WHERE from_id = ?1 AND valid_to IS NULL"
       " AND outcome_polarity IS NULL AND id > ?2",
       "SEARCH causal_edges USING COVERING INDEX idx_causal_open_failures "
       "(from_id=? AND outcome_polarity=? AND id>?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = (*conn)->prepare_uncached(std::string("EXPLAIN QUERY PLAN ") + c.sql);
    ASSERT_TRUE(plan.ok());
    std::string steps;
    while (*plan->step()) steps += std::string(plan->text_view_at(3)) + "\n";
    EXPECT_EQ(steps, std::string(c.step) + "\n");
  }
}

// A positive write that is refused after reading the earlier failures (here its relation) raises
// nothing: the failure it would have retired is still found by the next positive write, though
// an earlier write had already read the decision's edges below it.
TEST_F(DecisionsTest, ARefusedPositiveWriteLeavesTheFailureToTheNextOne) {
  const int64_t passed = edge({.outcome = "build passed"});
  // Reads `passed`, so that later positive writes read only past it.
  edge({.outcome = "all good", .polarity = "positive"});
  const int64_t failed = edge({.outcome = "build failed"});
  auto refused = record({.outcome = "all good", .relation = "bogus", .polarity = "positive"});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(valid_to(failed).has_value());
  clock_.advance(5);
  auto fixed = record({.outcome = "all good again", .polarity = "positive"});
  ASSERT_TRUE(fixed.ok()) << fixed.error().to_string();
  EXPECT_EQ(valid_to(failed), kNow + 5);
  EXPECT_FALSE(valid_to(passed).has_value());
  ASSERT_EQ(fixed->retired.size(), 1u);
  EXPECT_EQ(fixed->retired[0].id, failed);
  EXPECT_EQ(fixed->retired[0].to_id, *text("SELECT to_id FROM causal_edges WHERE id = " +
                                             std::to_string(failed)));
}

// A failure retired and then made live again by another store on the file (as the restore
// command does) is retired again by the next positive write, though it lies below what this
// store's writes already read.
TEST_F(DecisionsTest, AFailureMadeLiveAgainElsewhereIsRetiredAgain) {
  const int64_t failed = edge({.outcome = "build failed"});
  edge({.outcome = "all good", .polarity = "positive"});
  ASSERT_EQ(valid_to(failed), kNow);
  {
    auto other = open_file(db_path());
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    auto conn = checkout_connection(*other);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)
                    ->exec("UPDATE causal_edges SET valid_to = NULL WHERE id = " +
                           std::to_string(failed))
                    .ok());
  }
  ASSERT_FALSE(valid_to(failed).has_value());
  clock_.advance(5);
  edge({.outcome = "all good again", .polarity = "positive"});
  EXPECT_EQ(valid_to(failed), kNow + 5);
}

// An outcome once read as no failure is remembered as such, but a polarity stored later (as the
// polarity command stores one) still decides: the edge is then retired like any other failure.
TEST_F(DecisionsTest, APolarityStoredLaterOverridesTheRememberedReading) {
  const int64_t passed = edge({.outcome = "build passed"});
  edge({.outcome = "all good", .polarity = "positive"});
  EXPECT_FALSE(valid_to(passed).has_value());
  exec("UPDATE causal_edges SET outcome_polarity = 'negative' WHERE id = " +
       std::to_string(passed));
  clock_.advance(5);
  edge({.outcome = "all good again", .polarity = "positive"});
  EXPECT_EQ(valid_to(passed), kNow + 5);
}

TEST_F(DecisionsTest, OnlyAPositiveClassRetires) {
  struct Case {
    const char* name;
    std::optional<std::string> polarity = std::nullopt;
    std::string outcome;
  };
  const Case cases[] = {
      {"mixed", "mixed", "partly fixed"},
      {"neutral", "neutral", "fixed"},
      {"inferred neutral", std::nullopt, "deployed on monday"},
      {"negative", "negative", "fixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string decision = std::string("decision ") + c.name;
    int64_t failed = edge({.decision = decision, .outcome = "it failed", .polarity = "negative"});
    edge({.decision = decision, .outcome = c.outcome, .polarity = c.polarity});
    EXPECT_FALSE(valid_to(failed).has_value());
  }
  // A negative edge after a positive one retires nothing either.
  int64_t good = edge({.decision = "order", .outcome = "passed"});
  edge({.decision = "order", .outcome = "failed"});
  EXPECT_FALSE(valid_to(good).has_value());
}

TEST_F(DecisionsTest, InfluencesKeepExistingIdsInOrderOnce) {
  for (int i = 0; i < 5; ++i) edge({.decision = "seed " + std::to_string(i)});
  struct Case {
    std::vector<int64_t> given;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {{5, 999, 5, 3}, "[5,3]"},
      {{999}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    int64_t id = edge({.decision = "influenced", .influenced_by = c.given});
    EXPECT_EQ(text("SELECT influenced_by FROM causal_edges WHERE id = " + std::to_string(id)),
              c.stored);
  }
  int64_t none = edge({.decision = "influenced"});
  EXPECT_FALSE(text("SELECT influenced_by FROM causal_edges WHERE id = " + std::to_string(none)));
}

TEST_F(DecisionsTest, FingerprintsAndForks) {
  EXPECT_EQ(context_fingerprint(std::nullopt, "  Prod\tDB  down "), "\x1fprod db down");
  EXPECT_EQ(context_fingerprint("Ops", "x"), "ops\x1fx");

  int64_t no_ctx = edge({.decision = "A", .task_tag = "ops"});
  EXPECT_FALSE((*get_edge(store(), no_ctx))->context_fingerprint.has_value());

  int64_t a = edge({.decision = "restart db", .task_tag = "ops", .context = "Prod DB down"});
  int64_t b = edge({.decision = "failover", .task_tag = "ops", .context = "  prod   db DOWN"});
  int64_t a2 = edge({.decision = "restart db", .task_tag = "ops", .context = "prod db down"});
  EXPECT_EQ((*get_edge(store(), b))->context_fingerprint, "ops\x1fprod db down");
  EXPECT_EQ((*get_edge(store(), b))->context_text, "  prod   db DOWN");
  // a–b and b–a2 are forks; a–a2 share their decision and are not.
  EXPECT_EQ(text("SELECT group_concat(edge_id_a || '-' || edge_id_b, ' ') FROM "
                 "(SELECT * FROM decision_forks ORDER BY edge_id_a, edge_id_b)"),
            fmt::format("{}-{} {}-{}", a, b, b, a2));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM decision_forks WHERE discovered_at = " +
                   std::to_string(kNow)),
            2);
}

TEST_F(DecisionsTest, ForksPairWithTheTenMostRecentOnly) {
  std::vector<int64_t> earlier;
  for (int i = 0; i < 12; ++i) {
    clock_.advance(1);
    earlier.push_back(edge({.decision = "option " + std::to_string(i), .context = "same"}));
  }
  exec("DELETE FROM decision_forks");
  int64_t last = edge({.decision = "final option", .context = "same"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM decision_forks"), 10);
  EXPECT_EQ(scalar("SELECT MIN(edge_id_a) FROM decision_forks"), earlier[2]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM decision_forks WHERE edge_id_b = " +
                   std::to_string(last)),
            10);
}

// The ten kept are those SQLite's own ORDER BY would pick: newest first, ties by highest id,
// with times out of id order, tied, or stored as a real or a text.
TEST_F(DecisionsTest, ForksKeepTheTenNewestByTimeThenId) {
  for (const bool odd_types : {false, true}) {
    SCOPED_TRACE(odd_types);
    const std::string context = odd_types ? "odd" : "plain";
    std::vector<int64_t> ids;
    for (int i = 0; i < 14; ++i) {
      ids.push_back(edge({.decision = "choice " + std::to_string(i), .context = context}));
    }
    exec(fmt::format("UPDATE causal_edges SET discovered_at = CASE WHEN id % 3 = 0 THEN 100 "
                     "ELSE 50 - id END WHERE context_text = '{}'",
                     context));
    if (odd_types) {
      exec(fmt::format("UPDATE causal_edges SET discovered_at = 'soon' WHERE id = {}", ids[1]));
      exec(fmt::format("UPDATE causal_edges SET discovered_at = 99.5 WHERE id = {}", ids[3]));
    }
    const auto expected = text(fmt::format(
        "SELECT group_concat(id, ' ') FROM (SELECT id FROM (SELECT id, discovered_at FROM "
        "causal_edges WHERE context_text = '{}' ORDER BY discovered_at DESC, id DESC LIMIT 10) "
        "ORDER BY id)",
        context));
    const int64_t last = edge({.decision = "final choice", .context = context});
    EXPECT_EQ(text(fmt::format("SELECT group_concat(edge_id_a, ' ') FROM (SELECT edge_id_a FROM "
                               "decision_forks WHERE edge_id_b = {} ORDER BY edge_id_a)",
                               last)),
              expected);
  }
}

TEST_F(DecisionsTest, SameTextForBothEndsUsesOneChunk) {
  auto r = record({.decision = "same words", .outcome = "same words"});
  ASSERT_TRUE(r.ok());
  auto row = *get_edge(store(), r->edge_id);
  EXPECT_EQ(row->from_id, row->to_id);
  EXPECT_EQ(row->from_id.substr(0, 1), "d");
}

TEST_F(DecisionsTest, RefusedEdgeWritesNothing) {
  int64_t failed = edge({.decision = "D", .outcome = "it crashed"});
  int64_t chunks = scalar("SELECT COUNT(*) FROM chunks");
  int64_t postings = scalar("SELECT COUNT(*) FROM bm25_index");
  struct Case {
    const char* name;
    Write w;
    const char* message;
  };
  const Case cases[] = {
      {"relation", {.decision = "D", .outcome = "new fix worked", .relation = "causes",
                    .polarity = "positive"},
       "CHECK constraint failed: relation IN ('caused','enabled','prevented','no_effect',"
       "'co_occurrence')"},
      {"polarity", {.decision = "D", .outcome = "passed now", .polarity = "good"},
       "CHECK constraint failed: outcome_polarity IN ('positive','negative','mixed','neutral')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record(c.w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(valid_to(failed).has_value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index"), postings);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 1);
  }
}

// The edge insert skips SQLite's CHECKs for values it checked itself; the connection must check
// every other write as before, and whatever else runs under the insert keeps its CHECKs, whether
// it was there when the insert was first compiled or came later.
TEST_F(DecisionsTest, EdgeInsertLeavesEveryOtherCheckInPlace) {
  ASSERT_TRUE(record({.decision = "first", .outcome = "fine", .polarity = "positive"}).ok());
  EXPECT_EQ(scalar("PRAGMA ignore_check_constraints"), 0);
  {
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto bad = (*conn)->exec("UPDATE causal_edges SET relation = 'bogus'");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("CHECK constraint failed: relation IN"),
              std::string::npos);
  }

  // A trigger added after the insert was compiled, writing a table with a CHECK of its own.
  exec("CREATE TABLE audit_copy (n INTEGER CHECK (n > 0));"
       "CREATE TRIGGER copy_edge AFTER INSERT ON causal_edges BEGIN "
       "INSERT INTO audit_copy VALUES (-NEW.id); END");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "compiled before the trigger" : "compiled after it");
    auto r = record({.decision = "second", .outcome = "fine too"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CHECK constraint failed: n > 0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 1);
    reopen();
  }
  exec("DROP TRIGGER copy_edge");
  EXPECT_TRUE(record({.decision = "third", .outcome = "fine again"}).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE relation = 'caused'"), 2);
}

}  // namespace
}  // namespace tarnwick::store

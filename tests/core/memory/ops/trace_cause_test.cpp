#include "core/memory/ops/trace_cause.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/memory/causal.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/resolve_updates.hpp"
#include "core/store/decisions.hpp"
#include "core/store/text_scan.hpp"
#include "core/util/clock.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

class TraceCauseTest : public testing::OpsTest {
 protected:
  void edge(const std::string& d, const std::string& o, double confidence) {
    record_decision(memory(), d, o, "caused", "t");
    exec("UPDATE causal_edges SET confidence = " + std::to_string(confidence) +
         " WHERE id = (SELECT MAX(id) FROM causal_edges)");
  }
  std::vector<int64_t> queued() {
    std::lock_guard lock(store().access_buffer->mu);
    std::vector<int64_t> ids(store().access_buffer->ids.begin(), store().access_buffer->ids.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(TraceCauseTest, FallbackListsMatchingLiveEdgesByConfidence) {
  without_graph();
  edge("skip the tests", "Deploy crashed in prod", 0.8);
  edge("raise the pool size", "deploy crashed again", 1.0);
  edge("guess", "deploy crashed once", 0.004);
  edge("old habit", "deploy crashed long ago", 0.9);
  exec("UPDATE causal_edges SET valid_to = 1 WHERE id = 4");
  edge("tune gc", "latency fell", 0.7);

  EXPECT_EQ(trace_cause(memory(), "DEPLOY CRASHED"),
            "Traced 3 possible cause(s):\n\n"
            "1. (#2) \"raise the pool size\"\n   →(caused)→ \"deploy crashed again\"\n"
            "   confidence: 100%\n\n"
            "2. (#1) \"skip the tests\"\n   →(caused)→ \"Deploy crashed in prod\"\n"
            "   confidence: 80%\n\n"
            "3. (#3) \"guess\"\n   →(caused)→ \"deploy crashed once\"\n   confidence: 0%\n\n");
  EXPECT_EQ(queued(), (std::vector<int64_t>{1, 2, 3}));

  // An empty description lists every live edge; "%" and "_" act as wildcards.
  EXPECT_EQ(trace_cause(memory(), "").rfind("Traced 4 possible cause(s):", 0), 0u);
  EXPECT_EQ(trace_cause(memory(), "lat_ncy").rfind("Traced 1 possible cause(s):", 0), 0u);
  EXPECT_EQ(trace_cause(memory(), "long ago"),
            "📭 No past decisions found that match this outcome.");
}

TEST_F(TraceCauseTest, GraphAnswersWhenBuiltAndNothingIsBumped) {
  edge("skip the tests", "deploy crashed", 0.8);
  ensure_graph_built(memory());
  store().access_buffer->ids.clear();
  const std::string answer = trace_cause(memory(), "deploy crashed");
  EXPECT_EQ(answer.rfind("[hippocampus/reverse/l1] Activated ", 0), 0u) << answer;
  EXPECT_TRUE(queued().empty());
  // A blank description seeds no node, so the store lists every live edge.
  EXPECT_EQ(trace_cause(memory(), "").rfind("Traced 1 possible cause(s):", 0), 0u);
}

TEST_F(TraceCauseTest, ReadFailureAnswersTraceFailed) {
  without_graph();
  edge("a", "broken row", 0.5);
  exec("UPDATE causal_edges SET confidence = 'high'");
  const std::string answer = trace_cause(memory(), "broken");
  EXPECT_EQ(answer.rfind("❌ Trace failed: Query failed: ", 0), 0u) << answer;
}

}  // namespace
}  // namespace tarnwick::memory

namespace tarnwick::memory {
namespace {

// The fallback skips its scan only when the chunk-text copy shows no chunk can match: misses,
// hits through LIKE wildcards, letter case, non-ASCII text (which the copy cannot narrow) and
// chunks written after the copy was made all count as the plain LIKE scan does.
TEST_F(TraceCauseTest, FallbackCountsAsThePlainScan) {
  without_graph();
  edge("skip the tests", "Deploy crashed in prod", 0.8);
  edge("tune gc", "Über latency fell", 0.7);
  const auto plain = [&](const std::string& q) {
    return scalar("SELECT COUNT(*) FROM causal_edges ce JOIN chunks ct ON ct.id = ce.to_id "
                  "WHERE ct.text LIKE '%" + q + "%' AND ce.valid_to IS NULL");
  };
  const auto traced = [&](const std::string& q) -> int64_t {
    const std::string answer = trace_cause(memory(), q);
    if (answer.rfind("Traced ", 0) != 0) return 0;
    return std::stoll(answer.substr(7));
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string q : {"deploy", "DEPLOY CRASHED", "zzz", "dep_oy", "crashed%prod",
                                "über", "ÜBER", "Über", "fell", "late write"}) {
      SCOPED_TRACE(q);
      EXPECT_EQ(traced(q), plain(q));
    }
    edge("a late write", "late write landed", 0.5);
  }
}

// Narrowed to candidate chunks, the fallback lists the same edges in the same order as
// the scan over every live edge, ties in confidence included.
TEST_F(TraceCauseTest, NarrowedFallbackKeepsTheScansRowsAndOrder) {
  without_graph();
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"deploy", "Crash", "über", "cache", "slow", "50%",
                                          "a_b",    "fell",  "ß",    "db",    "DB",   "x"};
  auto phrase = [&] {
    std::string s;
    for (size_t n = 1 + rng() % 4; n > 0; --n) s += words[rng() % words.size()] + " ";
    return s;
  };
  const double confidences[] = {0.5, 0.7, 0.7, 0.9};
  for (int i = 0; i < 80; ++i) edge(phrase(), phrase(), confidences[rng() % 4]);
  exec("UPDATE causal_edges SET valid_to = 1 WHERE id % 9 = 0");
  auto ids = [](const std::vector<store::EdgeRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  // Before the copy is first read (candidates from the chunk table), then through the copy.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      ASSERT_TRUE(store::warm_chunk_texts(store()).ok());
    }
    for (const std::string q : {"deploy", "CRASH", "crash slow", "über", "ÜBER", "50%", "a_b",
                                "db", "d_ ", "x", "zzz", "", "%", "fell deploy"}) {
      SCOPED_TRACE(q + " round " + std::to_string(round));
      auto narrowed = trace_matching_edges(store(), q, false);
      auto scanned = trace_matching_edges(store(), q, true);
      ASSERT_TRUE(narrowed.ok() && scanned.ok());
      EXPECT_EQ(ids(*narrowed), ids(*scanned));
    }
  }
}

// A graph built before a retirement never traces the retired cause, whoever retired it: the
// positive record of the same decision, the contradiction pass, resolve_updates with apply, or
// another writer before this Memory's probe ever looked (a file store only: an in-memory store
// has no other writer).
TEST_F(TraceCauseTest, RetiredCausesAreNotTraced) {
  using nlohmann::json;
  struct Case {
    const char* name;
    bool embeddings;
    std::function<void(Memory&, const std::string& decision, const std::string& run)> retire;
  };
  const Case cases[] = {
      {"positive record of the same decision", false,
       [](Memory& m, const std::string& decision, const std::string& run) {
         record_decision(m, decision, "writes succeeded in " + run, "caused", "t");
       }},
      {"contradiction pass", true,
       [](Memory& m, const std::string&, const std::string& run) {
         record_decision(m, "moved to postgres in " + run, "writes succeeded in " + run, "caused",
                         "t");
       }},
      {"resolve_updates apply", false,
       [this](Memory& m, const std::string& decision, const std::string& run) {
         record_decision(m, decision, "moved the lock file in " + run, "caused", "t");
         use_llm();
         server_->script({{{"path", "/chat/completions"},
                           {"content", json{{"supersedes", true}, {"reasoning", "r"}}.dump()}}});
         const std::string answer = resolve_updates(m, std::nullopt, true);
         EXPECT_EQ(answer.rfind("✓ Superseded 1 lesson(s)", 0), 0u) << answer;
         testing_support::clear_model_env();
       }},
      {"another writer before the first look", false,
       [this](Memory&, const std::string& decision, const std::string& run) {
         ASSERT_TRUE(store::record_decision_full(store(), decision, "writes succeeded in " + run,
                                                 "caused", 0.6, "t", "rule", 1, "positive",
                                                 std::nullopt, std::nullopt)
                         .ok());
       }},
  };
  auto in_memory = store::open_in_memory();
  ASSERT_TRUE(in_memory.ok()) << in_memory.error().to_string();
  int run_number = 0;
  for (const bool file : {true, false}) {
    for (const auto& c : cases) {
      if (!file && std::string_view(c.name).starts_with("another writer")) continue;
      SCOPED_TRACE(std::string(c.name) + (file ? " (file store)" : " (in-memory store)"));
      const std::string run = "run" + std::to_string(++run_number);
      const std::string decision = "used sqlite in production for " + run;
      testing_support::clear_model_env();
      if (c.embeddings) {
        use_embeddings();
        embed_all_as(json::array({0.6, 0.8}));
      }
      // The graph is built first, as a server's prewarm builds it before any write.
      auto mem = std::make_shared<Memory>(file ? store() : *in_memory, "core");
      ensure_graph_built(*mem);
      ASSERT_TRUE(graph_is_built(*mem));
      record_decision(*mem, decision, "write error: database is locked in " + run, "caused", "t");
      c.retire(*mem, decision, run);
      auto conn = store::checkout_connection(mem->store);
      ASSERT_TRUE(conn.ok());
      auto live = (*conn)->prepare_uncached(
          "SELECT COUNT(*) FROM causal_edges ce JOIN chunks ct ON ct.id = ce.to_id "
          "WHERE ct.text = ?1 AND ce.valid_to IS NULL");
      ASSERT_TRUE(live.ok());
      live->bind(1, "write error: database is locked in " + run);
      ASSERT_TRUE(*live->step());
      ASSERT_EQ(live->int64_at(0), 0) << "the edge was not retired";
      const std::string answer = trace_cause(*mem, "database is locked in " + run);
      EXPECT_EQ(answer.find(decision), std::string::npos) << answer;
    }
  }
}

// Identical twins (the same decision and outcome recorded again) stand for one cause. Retiring
// some of them, as sleep's merge or an invalidation does, leaves the cause traced by the process
// that recorded them (its graph built before or after they were), and by a process opened in the
// same second as the retirement, at once and two seconds later. Retiring the last twin hides the
// cause from all of them.
TEST_F(TraceCauseTest, TwinsOutliveTheRetirementOfTheirSiblings) {
  // What sleep's merge does from its own process: every twin but the strongest (all are equal,
  // so the newest) is retired.
  const auto merge = [this](const std::vector<int64_t>& twins, int64_t now) {
    auto other = store::open_file(db_path());
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    auto conn = store::checkout_connection(*other);
    ASSERT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(
        "UPDATE causal_edges SET valid_to = ?1 WHERE id IN (?2, ?3) AND valid_to IS NULL");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, now).bind(2, twins[0]).bind(3, twins[1]);
    ASSERT_TRUE(stmt->run().ok());
  };
  const auto invalidate = [](Memory& m, int64_t id) {
    const std::string answer = invalidate_decision(m, id);
    EXPECT_EQ(answer.rfind("✅", 0), 0u) << answer;
  };
  struct Case {
    const char* name;
    std::function<void(Memory& own, const std::vector<int64_t>& twins, int64_t now)> retire;
    bool traced;
  };
  const Case cases[] = {
      {"sleep's merge in another process",
       [&](Memory&, const std::vector<int64_t>& twins, int64_t now) { merge(twins, now); }, true},
      {"invalidate_decision of one twin",
       [&](Memory& own, const std::vector<int64_t>& twins, int64_t) { invalidate(own, twins[0]); },
       true},
      {"invalidate_decision of the two newer twins",
       [&](Memory& own, const std::vector<int64_t>& twins, int64_t) {
         invalidate(own, twins[2]);
         invalidate(own, twins[1]);
       },
       true},
      {"sleep's merge, then the survivor invalidated",
       [&](Memory& own, const std::vector<int64_t>& twins, int64_t now) {
         merge(twins, now);
         invalidate(own, twins[2]);
       },
       false},
  };
  int run_number = 0;
  for (const bool graph_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (graph_first ? " (graph built before the twins)"
                                                      : " (graph built after the twins)"));
      const std::string run = " (run " + std::to_string(++run_number) + ")";
      const std::string decision = "retry upload" + run;
      const std::string outcome = "upload failed again" + run;
      const int64_t start = 1'800'000'000 + 1000 * run_number;
      clock::ScopedFakeClock clock(start);

      // The long-lived process records the twins.
      auto own = std::make_shared<Memory>(store(), "core");
      if (graph_first) ensure_graph_built(*own);
      for (int i = 0; i < 3; ++i) record_decision(*own, decision, outcome, "caused", "t");
      if (!graph_first) ensure_graph_built(*own);
      ASSERT_TRUE(graph_is_built(*own));
      std::vector<int64_t> twins;
      {
        auto conn = store::checkout_connection(store());
        ASSERT_TRUE(conn.ok());
        auto ids = (*conn)->prepare_uncached(
            "SELECT ce.id FROM causal_edges ce JOIN chunks ct ON ct.id = ce.to_id "
            "WHERE ct.text = ?1 ORDER BY ce.id");
        ASSERT_TRUE(ids.ok());
        ids->bind(1, outcome);
        while (*ids->step()) twins.push_back(ids->int64_at(0));
      }
      ASSERT_EQ(twins.size(), 3u);
      ASSERT_EQ(scalar("SELECT COUNT(DISTINCT from_id) FROM causal_edges WHERE id IN (" +
                       std::to_string(twins[0]) + ", " + std::to_string(twins[2]) + ")"),
                1);

      clock.advance(5);
      c.retire(*own, twins, start + 5);
      auto fresh_store = store::open_file(db_path());
      ASSERT_TRUE(fresh_store.ok()) << fresh_store.error().to_string();
      auto fresh = std::make_shared<Memory>(*fresh_store, "core");
      const auto traced = [&](Memory& m, const char* who) {
        const std::string answer = trace_cause(m, outcome);
        EXPECT_EQ(answer.find(decision) != std::string::npos, c.traced) << who << ":\n" << answer;
      };
      traced(*own, "the recording process");
      traced(*fresh, "a process opened at once");
      clock.advance(2);
      traced(*own, "the recording process, 2 s later");
      traced(*fresh, "the process opened at once, 2 s later");
    }
  }
}

// A pasted log longer than SQLite's LIKE accepts is searched like a short description: the edge
// whose outcome holds it is traced, a chain leads back to it, and a log stored nowhere finds
// nothing; none of them fails.
TEST_F(TraceCauseTest, LongDescriptionsAreSearchedNotRefused) {
  std::string log;
  for (int i = 0; log.size() < 60000; ++i) {
    log += "  File \"svc/__init__.py\", line " + std::to_string(i) + ", in handle_request\n";
  }
  without_graph();
  record_decision(memory(), "bumped the worker pool", "crash report: " + log + "(end)", "caused",
                  "t");
  // A bridge from an earlier outcome into the decision makes chains of two and three hops.
  record_decision(memory(), "raised the timeout", "queue backed up", "caused", "t");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at)"
       " SELECT o.id, d.id, 'caused', 0.9, 1, 1 FROM chunks o, chunks d"
       " WHERE o.text = 'queue backed up' AND d.text = 'bumped the worker pool'");
  struct Case {
    const char* name;
    std::string description;
    bool found;
  } cases[] = {
      {"the whole log", log, true},
      {"in another letter case", "CRASH REPORT: " + log, true},
      {"a log stored nowhere", log + "again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string traced = trace_cause(memory(), c.description);
    const std::string chained = trace_cause_chain(memory(), c.description, std::nullopt, 0.2,
                                                  std::nullopt);
    if (c.found) {
      EXPECT_EQ(
          traced.rfind("Traced 1 possible cause(s):\n\n1. (#1) \"bumped the worker pool\"", 0),
          0u)
          << traced.substr(0, 200);
      EXPECT_EQ(chained.rfind("Found 2 causal chain(s)", 0), 0u) << chained.substr(0, 200);
      EXPECT_NE(
          chained.find("\"queue backed up\"\n         →(caused)→ \"bumped the worker pool\""),
          std::string::npos)
          << chained.substr(0, 300);
    } else {
      EXPECT_EQ(traced, "📭 No past decisions found that match this outcome.");
      EXPECT_EQ(chained.rfind("📭 No multi-hop causal chains found.", 0), 0u) << chained;
    }
  }
}

}  // namespace
}  // namespace tarnwick::memory

/*
 * Tests the chain linker, which scans live causal edges and adds "caused" bridge edges from an
 * earlier decision's outcome to a later decision whose text overlaps it. The fixture seeds
 * decisions, chunks and edges through CausalTest helpers. run then calls link_store on the
 * fixture's store with the label test.db and returns its counters, optionally with the printed
 * report. Cases cover the word and timing helpers, which pairs earn a bridge and at what
 * confidence, self-loops, reruns that must add nothing, the report text, and the command entry
 * that opens the database named by TARNWICK_DB.
 */
#include "core/chain_linker/linker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands/misc/link.hpp"
#include "core/memory/causal.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::chain_linker {
namespace {

using causal_testing::CausalTest;

class LinkerTest : public CausalTest {
 protected:
  // Each call links the whole store afresh. The report goes to a local stream and is copied out
  // only when output is non-null, so callers that check only counters pass nothing.
  Result<LinkCounters> run(std::string* output = nullptr) {
    std::ostringstream out;
    auto result = link_store(store(), "test.db", out);
    if (output) *output = out.str();
    return result;
  }
  // Empties both tables so every PairRules case starts with no edges or chunks; without it,
  // bridges and decisions from earlier cases would be scanned too.
  void clear() { exec("DELETE FROM causal_edges; DELETE FROM chunks;"); }
};

TEST(LinkerWords, WordSetsAndCues) {
  // Words are lowercased and keep inner hyphens and dots, while three-letter words such as now,
  // fix, bug and api are dropped.
  EXPECT_EQ(word_set("Re-run db.connect now; fix BUG api"),
            (std::set<std::string>{"re-run", "db.connect"}));
  // CJK words of two characters are kept, though Latin words of three are not.
  EXPECT_EQ(word_set("缓存 失效"), (std::set<std::string>{"缓存", "失效"}));
  // The cue is found inside a longer phrase, even a negated one.
  EXPECT_TRUE(has_failure_cue("no errors found"));
  EXPECT_TRUE(has_failure_cue("file not found"));
  EXPECT_FALSE(has_failure_cue("all good"));
  // The weight falls in steps with the gap in seconds: under 60 gives 0.8, 60 starts 0.6, 300
  // gives 0.4, 600 gives 0.3 and 3600 gives 0.15.
  EXPECT_DOUBLE_EQ(time_weight(59), 0.8);
  EXPECT_DOUBLE_EQ(time_weight(60), 0.6);
  EXPECT_DOUBLE_EQ(time_weight(300), 0.4);
  EXPECT_DOUBLE_EQ(time_weight(600), 0.3);
  EXPECT_DOUBLE_EQ(time_weight(3600), 0.15);
}

TEST_F(LinkerTest, EmptyStoreFailsAfterTheHeader) {
  std::string out;
  auto r = run(&out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No edges. Run `extract` or `reasoning` first.");
  // The header with the edge count is printed before the empty store is rejected, so the output
  // ends after the DB line and its blank line.
  EXPECT_EQ(out, "=== Rudada Chain Linker ===\nDB: test.db (0 edges before linking)\n\n");
}

// Each case places decision b some seconds after decision a and checks whether a's outcome bridges
// to b's decision and at what confidence. The expected values are the time weight times a text
// factor: a 30-second gap with a failure cue gives 0.8 × 0.65 = 0.52, three shared words without a
// cue give 0.8 × 0.55 = 0.44, and a gap of exactly 60 drops to 0.6 × 0.65. Gaps of 0 or 300 make
// no bridge.
TEST_F(LinkerTest, PairRules) {
  struct Case {
    const char* name;
    const char* outcome;
    const char* later_decision;
    int64_t gap;
    std::optional<double> bridge;
  } cases[] = {
      {"failure cue, two shared words", "build failed: parser error", "fix parser error", 30, 0.52},
      {"no cue needs three words", "parser warning output noted", "parser warning output cleanup",
       30, 0.44},
      {"no cue, two words", "parser warning noted", "parser warning cleanup", 30, std::nullopt},
      {"gap of exactly 60", "build failed: parser error", "fix parser error", 60, 0.6 * 0.65},
      {"gap of exactly 300", "build failed: parser error", "fix parser error", 300, std::nullopt},
      {"same time", "build failed: parser error", "fix parser error", 0, std::nullopt},
      {"cue inside a word", "No errors found in parser module", "review parser module", 5, 0.52},
      {"short words never count", "fix bug api failed", "fix bug api", 5, std::nullopt},
      {"two-character CJK word", "缓存 error", "缓存 error 修复", 5, 0.52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    decision("a", "first step", c.outcome, {.event_time = 1000});
    decision("b", c.later_decision, "second outcome", {.event_time = 1000 + c.gap});
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->edges_scanned, 2u);
    EXPECT_EQ(r->temporal_links, 0u);
    EXPECT_EQ(r->self_loops_skipped, 0u);
    EXPECT_EQ(r->text_overlap_links, c.bridge ? 1u : 0u);
    EXPECT_EQ(r->bridges_created, c.bridge ? 1u : 0u);
    if (!c.bridge) continue;
    // Bridges run from the earlier outcome chunk oa to the later decision chunk db and are tagged
    // as rule-made text links.
    EXPECT_EQ(text("SELECT relation || '|' || discovered_by || '|' || task_tag FROM causal_edges "
                   "WHERE from_id = 'oa' AND to_id = 'db'"),
              "caused|rule|chain-link:text");
    // A bridge stamps its event_time with its discovery time and leaves polarity unset.
    EXPECT_EQ(scalar("SELECT event_time = discovered_at AND outcome_polarity IS NULL FROM "
                     "causal_edges WHERE from_id = 'oa'"),
              1);
    // Confidence is compared at four decimals so that products such as 0.6 × 0.65 match despite
    // floating-point rounding.
    EXPECT_EQ(text("SELECT printf('%.4f', confidence) FROM causal_edges WHERE from_id = 'oa'"),
              fmt::format("{:.4f}", *c.bridge));
  }
}

TEST_F(LinkerTest, SelfLoopsAndReruns) {
  decision("a", "first step", "build failed: parser error", {.event_time = 1000});
  chunk("oa2", "later outcome");
  // Starts where the first edge ends, long after it: a self-loop all the same.
  edge({.from = "oa", .to = "oa2", .event_time = 90000});
  decision("b", "fix parser error", "ok", {.event_time = 1010});
  // The first run skips the oa to oa2 edge and bridges a's failed outcome to b's fix once.
  auto first = run();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->self_loops_skipped, 1u);
  EXPECT_EQ(first->text_overlap_links, 1u);
  EXPECT_EQ(first->bridges_created, 1u);
  // The rerun scans the three seeded edges plus the bridge and still finds the one text overlap.
  // It creates nothing, because the bridge already exists.
  auto second = run();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->edges_scanned, 4u);  // the bridge is live now
  EXPECT_EQ(second->text_overlap_links, 1u);
  EXPECT_EQ(second->bridges_created, 0u);
  // Exactly one oa to db edge shows the rerun did not duplicate the bridge.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE from_id = 'oa' AND to_id = 'db'"), 1);
}

// A bridge carries the time of the run that made it. Placed just after the fix it bridges to,
// it would read as a later decision about the failure: a second run must still add nothing,
// least of all a bridge from the fix's outcome back to the failure (a cycle).
TEST_F(LinkerTest, RerunIgnoresBridgesWhereverTheirStampsFall) {
  decision("a", "run the build", "build failed: parser error", {.event_time = 1000});
  decision("b", "fix parser error", "parser error fixed, build passes", {.event_time = 1030});
  auto first = run();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_EQ(first->bridges_created, 1u);
  // The chain trace from the failure text, with a 0.2 cut-off, is captured before the stamps move,
  // so each rerun can be checked to leave the chains as they were.
  const auto chains = [&] {
    return memory::trace_cause_chain(mem(), "build failed", std::nullopt, 0.2, std::nullopt);
  };
  const std::string before = chains();
  // Each stamp falls after the fix at 1030 and less than 300 seconds after the failure at 1000.
  for (const int64_t stamp : {1031, 1060, 1299}) {
    SCOPED_TRACE(stamp);
    exec(fmt::format("UPDATE causal_edges SET event_time = {} WHERE task_tag = 'chain-link:text'",
                     stamp));
    auto again = run();
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->bridges_created, 0u);
    EXPECT_EQ(again->text_overlap_links, first->text_overlap_links);
    EXPECT_EQ(again->self_loops_skipped, first->self_loops_skipped);
    // The three edges are the two decisions and the one bridge, and no edge may start at b's
    // outcome ob.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE from_id = 'ob'"), 0);
    EXPECT_EQ(chains(), before);
  }
}

TEST_F(LinkerTest, ReportAndChainSample) {
  // The decision is longer than 50 characters, so the sample shows its hops cut to the first 50.
  const std::string long_decision = "deploy the " + std::string(48, 'x') + " service";
  decision("a", long_decision, "build failed: parser error",
           {.confidence = 0.8, .event_time = 1000});
  decision("b", "fix parser error", "parser error again", {.confidence = 0.9, .event_time = 1030});
  std::string out;
  auto r = run(&out);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The two decisions plus the bridge give three chains, and the three-hop one is listed first.
  EXPECT_EQ(out,
            "=== Rudada Chain Linker ===\n"
            "DB: test.db (2 edges before linking)\n\n"
            "=== Linking complete ===\n"
            "  Edges scanned:          2\n"
            "  Temporal links found:   0\n"
            "  Text-overlap links:     1\n"
            "  Self-loops skipped:     0\n"
            "  Bridge edges created:   1\n"
            "\nTotal edges after linking: 3\n"
            "\n=== Multi-hop chain check ===\n"
            "Found 3 chains! Sample:\n"
            "  Chain 1: 3 hops\n"
            "    hop 1: fix parser error\n"
            "    hop 2: build failed: parser error\n"
            "    hop 3: " +
                long_decision.substr(0, 50) +
                "\n"
                "  Chain 2: 2 hops\n"
                "    hop 1: fix parser error\n"
                "    hop 2: build failed: parser error\n"
                "  Chain 3: 2 hops\n"
                "    hop 1: build failed: parser error\n"
                "    hop 2: " +
                long_decision.substr(0, 50) + "\n");

  // Every edge retired: nothing scanned, the chain check still runs.
  exec("UPDATE causal_edges SET valid_to = 1");
  // With valid_to set on every edge, nothing is scanned or linked, yet the report and chain check
  // still print.
  r = run(&out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->edges_scanned, 0u);
  EXPECT_NE(out.find("  Edges scanned:          0\n"), std::string::npos);
  EXPECT_NE(out.find("No multi-hop chains found yet.\n(This is expected if the session didn't "
                     "have failure→fix→test sequences.)\n"),
            std::string::npos);
}

TEST_F(LinkerTest, CommandOpensTheConfiguredDatabase) {
  decision("a", "first step", "build failed: parser error", {.event_time = 1000});
  decision("b", "fix parser error", "ok", {.event_time = 1010});
  tarnwick::testing::EnvGuard env;
  env.set("TARNWICK_DB", db_path());
  std::ostringstream out, err;
  // The arguments are not read. The database path comes from TARNWICK_DB and appears in the DB
  // line, and one bridge is written there.
  auto code = link_chains({"ignored", "words"}, out, err);
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(out.str().find("DB: " + db_path() + " (2 edges before linking)"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 3);
}

}  // namespace
}  // namespace tarnwick::chain_linker

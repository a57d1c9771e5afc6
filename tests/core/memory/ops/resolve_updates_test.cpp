/*
 * Tests the model-judged supersession tool on one decision recorded three times with different
 * outcomes. The fixture seeds the three edges and scripts one yes/no reply per judgement on the
 * fake chat server. It then reads back which outcome pairs the server was asked about and which
 * edges got valid_to set. Each test calls resolve_updates or run_supersession_pass and checks both
 * the returned text and the rows.
 */
#include "core/memory/ops/resolve_updates.hpp"

#include <gtest/gtest.h>

#include "core/store/decisions.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

using nlohmann::json;

// Both the preview and the apply summary end with this hint when something was superseded; the
// no-falsification, failure and no-model answers here do not carry it.
constexpr std::string_view kSecondLine =
    "\nRe-run with apply=true to write, or `tarnwick sleep` folds this into the next consolidation "
    "cycle.";

class ResolveUpdatesTest : public testing::OpsTest {
 protected:
  // Three live edges A, B, C of one decision, rising ids and event times, different outcomes.
  void three_outcomes() {
    for (int i = 0; i < 3; ++i) {
      // 'a' + i gives "outcome a", "outcome b" and "outcome c" at event times 100 to 102, so
      // judged() and retired() can name edges 1 to 3 by these letters.
      const std::string outcome = std::string("outcome ") + static_cast<char>('a' + i);
      ASSERT_TRUE(store::record_decision_full(store(), "cache everything", outcome, "caused", 0.6,
                                              "t", "rule", 100 + i, "neutral", std::nullopt,
                                              std::nullopt)
                      .ok());
    }
  }
  // Each bool becomes one scripted /chat/completions reply whose content is the JSON verdict, so
  // the list gives the verdicts for the first, second and later judged pairs in that order.
  void verdicts(std::initializer_list<bool> supersedes) {
    json replies = json::array();
    for (bool s : supersedes) {
      replies.push_back({{"path", "/chat/completions"},
                         {"content", json{{"supersedes", s}, {"reasoning", "r"}}.dump()}});
    }
    server_->script(replies);
  }
  // "old>new" of every judged pair, by the outcome letters.
  std::vector<std::string> judged() {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      // Message 1 is the user prompt; 17 is the length of "outcome: outcome ", so the character at
      // old_at + 17 is the outcome letter.
      const std::string user = json::parse(r["body"].get<std::string>())["messages"][1]["content"];
      const size_t old_at = user.find("outcome: outcome ");
      // Searching from old_at + 1 skips the first match and finds the second, newer outcome.
      const size_t new_at = user.find("outcome: outcome ", old_at + 1);
      out.push_back(std::string(1, user[old_at + 17]) + ">" + user[new_at + 17]);
    }
    return out;
  }
  // Gives one character per edge id 1 to 3: 'x' once valid_to is set and '.' while the edge is
  // live, so "x.." means only the "outcome a" edge was retired.
  std::string retired() {
    std::string s;
    for (int id = 1; id <= 3; ++id) {
      s += scalar("SELECT valid_to IS NOT NULL FROM causal_edges WHERE id = " + std::to_string(id))
               ? "x"
               : ".";
    }
    return s;
  }
};

TEST_F(ResolveUpdatesTest, WithoutModelOnlyTheNotice) {
  three_outcomes();
  EXPECT_EQ(resolve_updates(memory(), 5, true),
            "⚠ No LLM configured (set TARNWICK_LLM_API + TARNWICK_LLM_KEY). Only the rule-based "
            "contradiction pass on the write path runs; there is nothing for this tool to judge.");
  EXPECT_EQ(retired(), "...");
  // With no model config the pass still succeeds, but it returns an empty result.
  auto pass = run_supersession_pass(memory(), 20, false, std::nullopt, false);
  ASSERT_TRUE(pass.ok());
  EXPECT_FALSE(*pass);
}

TEST_F(ResolveUpdatesTest, PreviewThenApplySkippingPairsOfSupersededEdges) {
  use_llm();
  three_outcomes();
  // The first judged pair is a>c and it supersedes, so A leaves the candidates and (A, B) is
  // skipped; the second verdict covers b>c.
  verdicts({true, false});
  EXPECT_EQ(resolve_updates(memory()),
            "👀 Would supersede 1 lesson(s) (preview — nothing written) — superseded edges exit "
            "retrieval (valid_to set)." +
                std::string(kSecondLine));
  // (A, C) superseded, so (A, B) is never judged; (B, C) still is.
  EXPECT_EQ(judged(), (std::vector<std::string>{"a>c", "b>c"}));
  EXPECT_EQ(retired(), "...");

  // The apply run is scripted afresh with the same two verdicts and judges the pairs again.
  server_->reset();
  verdicts({true, false});
  EXPECT_EQ(resolve_updates(memory(), std::nullopt, true),
            "✓ Superseded 1 lesson(s) — superseded edges exit retrieval (valid_to set)." +
                std::string(kSecondLine));
  EXPECT_EQ(retired(), "x..");
  // Apply mode retires through valid_to alone and leaves superseded_by unset; marking mode below
  // does the opposite.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE superseded_by IS NOT NULL"), 0);
}

TEST_F(ResolveUpdatesTest, NothingSupersededAndLimitZero) {
  use_llm();
  three_outcomes();
  // Three false verdicts cover all three pairs; with apply=true the closing words are "Nothing was
  // applied", and without it they are "Nothing to apply".
  verdicts({false, false, false});
  EXPECT_EQ(resolve_updates(memory(), 7, true),
            "✓ No falsifications found: scanned repeated-decision pairs (limit 7) with the LLM "
            "judge; every old lesson held up. Nothing was applied.");
  EXPECT_EQ(server_->requests().size(), 3u);
  // Limit 0 sends no request, because the count stays at 3, yet the answer is still the
  // clean-audit text.
  EXPECT_EQ(resolve_updates(memory(), 0),
            "✓ No falsifications found: scanned repeated-decision pairs (limit 0) with the LLM "
            "judge; every old lesson held up. Nothing to apply.");
  EXPECT_EQ(server_->requests().size(), 3u);

  // Identical outcomes never pair up.
  exec("UPDATE chunks SET text = 'same' WHERE text LIKE 'outcome %'");
  EXPECT_EQ(resolve_updates(memory()).rfind("✓ No falsifications found:", 0), 0u);
  EXPECT_EQ(server_->requests().size(), 3u);
}

// A 500 status and a non-JSON reply both count as failures, so the answer warns "2 of 3" instead
// of claiming a clean audit.
TEST_F(ResolveUpdatesTest, FailedJudgementsAreNotACleanAudit) {
  use_llm();
  three_outcomes();
  server_->script(
      json::array({{{"path", "/chat/completions"}, {"status", 500}},
                   {{"path", "/chat/completions"}, {"content", "not json"}},
                   {{"path", "/chat/completions"}, {"content", R"({"supersedes": false})"}}}));
  EXPECT_EQ(resolve_updates(memory()),
            "⚠ 2 of 3 LLM judgement(s) failed (limit 20); no falsification was confirmed among the "
            "rest. Nothing to apply.");
}

TEST_F(ResolveUpdatesTest, MarkingModeKeepsEdgesLive) {
  use_llm();
  three_outcomes();
  // Edge 2 is pre-marked with 99 so the second true verdict, b>c, hits an edge that is already
  // marked.
  exec("UPDATE causal_edges SET superseded_by = 99 WHERE id = 2");
  verdicts({true, true});
  auto pass = run_supersession_pass(memory(), 20, false, llm::config_from_env(), true);
  ASSERT_TRUE(pass.ok()) << pass.error().to_string();
  ASSERT_TRUE(*pass);
  EXPECT_EQ((*pass)->superseded, 2u);  // an edge already marked still counts
  EXPECT_EQ((*pass)->judged, 2u);
  EXPECT_EQ(retired(), "...");
  // The a>c verdict marks edge 1 with the id of edge 3 and sets no valid_to.
  EXPECT_EQ(scalar("SELECT superseded_by FROM causal_edges WHERE id = 1"), 3);
  EXPECT_EQ(scalar("SELECT superseded_by FROM causal_edges WHERE id = 2"), 99);
}

TEST_F(ResolveUpdatesTest, FailingRetirementEndsThePass) {
  use_llm();
  three_outcomes();
  // The trigger aborts every write to valid_to, so the first retirement fails and its SQLite
  // message becomes the tool's error answer.
  exec(
      "CREATE TRIGGER frozen BEFORE UPDATE OF valid_to ON causal_edges BEGIN "
      "SELECT RAISE(ABORT, 'edges are frozen'); END");
  verdicts({true});
  EXPECT_EQ(resolve_updates(memory(), std::nullopt, true),
            "❌ resolve_updates failed: edges are frozen");
}

}  // namespace
}  // namespace tarnwick::memory

/*
 * Tests how predicted-effect chains turn into verdicts and summaries. chain_verdict and
 * chain_outcome run on hand-built chains, and stratified_summary on lists of task tag and outcome
 * pairs. intervention_query runs end to end over a store holding two decisions that share the text
 * deploy on friday. The query's answer starts with the step that found its seed edges (semantic,
 * bm25 or keyword), and an empty semantic result is not followed by the other steps.
 */
#include "core/memory/causal/intervention.hpp"

#include <gtest/gtest.h>

#include "core/memory/causal.hpp"
#include "core/store/vectors.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::memory {
namespace {

using causal_testing::CausalTest;
using store::Chain;
using store::ChainHop;

// Sets relation, polarity and target text; the other fields keep their defaults.
ChainHop hop(std::string relation, std::optional<std::string> polarity, std::string to_text) {
  ChainHop h;
  h.relation = std::move(relation);
  h.polarity = std::move(polarity);
  h.to_text = std::move(to_text);
  return h;
}

TEST(InterventionVerdict, FromLastHopPolarityAndPreventedHops) {
  const std::string prevented_unknown =
      "ℹ️ UNKNOWN (failure outcome, but a prevented edge on this path blocked it before)";
  // The verdict follows the last hop's polarity. Without one, the last hop's text is classified,
  // so "the deploy failed" reads negative and "the sky is blue" neutral, while a given neutral
  // polarity wins over failing text. A prevented hop anywhere in a negative chain turns DANGER
  // into the prevented UNKNOWN verdict, and chain_outcome still reports negative; a positive chain
  // stays SAFE.
  struct Case {
    const char* name;
    Chain chain;
    std::string verdict;
    std::string outcome;
  } cases[] = {
      {"mixed", {hop("caused", "mixed", "")}, "⚠️ WARNING (mixed outcome)", "mixed"},
      {"negative", {hop("caused", "negative", "")}, "⚠️ DANGER", "negative"},
      {"negative after prevented",
       {hop("prevented", std::nullopt, "x"), hop("caused", "negative", "")},
       prevented_unknown,
       "negative"},
      {"positive", {hop("prevented", "positive", "")}, "✅ SAFE", "positive"},
      {"neutral", {hop("caused", "neutral", "it failed")}, "ℹ️ UNKNOWN", "neutral"},
      {"classifier negative",
       {hop("caused", std::nullopt, "the deploy failed")},
       "⚠️ DANGER",
       "negative"},
      {"classifier negative, prevented",
       {hop("caused", std::nullopt, "ok"), hop("prevented", std::nullopt, "the deploy failed")},
       prevented_unknown,
       "negative"},
      {"classifier neutral",
       {hop("caused", std::nullopt, "the sky is blue")},
       "ℹ️ UNKNOWN",
       "neutral"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain_verdict(c.chain), c.verdict);
    EXPECT_EQ(chain_outcome(c.chain), c.outcome);
  }
}

std::vector<ChainOutcome> outcomes(
    std::initializer_list<std::pair<std::optional<std::string>, std::string_view>> list) {
  std::vector<ChainOutcome> out;
  // Each outcome is a string_view into a string literal the caller passes, and those literals last
  // for the whole program.
  for (const auto& [tag, outcome] : list) out.push_back({tag, outcome});
  return out;
}

// Each line counts positive, negative and other outcomes and leans to the larger of positive and
// negative, or mixed on a tie, 0 against 0 included. The Simpson line appears only when the pooled
// and focus leans are opposite and neither is mixed. Here pooled 3/2 leans positive and
// task_tag=db 0/2 leans negative.
TEST(InterventionSummary, StrataFocusAndSimpsonLine) {
  const std::string head = "Stratified by task_tag (terminal outcomes):\n";
  // Focus 0/2 against other strata 3/0: pooled positive, within negative.
  EXPECT_EQ(
      stratified_summary(outcomes({{"db", "negative"},
                                   {"db", "negative"},
                                   {"web", "positive"},
                                   {std::nullopt, "positive"},
                                   {"api", "positive"}}),
                         "db"),
      head +
          "  pooled (n=5): 3 positive / 2 negative / 0 other → positive\n"
          "  task_tag=db (n=2): 0 positive / 2 negative / 0 other → negative\n"
          "  other strata (n=3): 3 positive / 0 negative / 0 other → positive\n"
          "  ⚠️ Simpson's paradox: pooled result is positive but within task_tag=db it is "
          "negative — pooled estimate likely confounded\n");
  // Two tags with two chains each: the one that first occurs later is the focus; a mixed lean
  // never gets the Simpson line.
  EXPECT_EQ(stratified_summary(outcomes({{"a", "positive"},
                                         {"b", "negative"},
                                         {"a", "neutral"},
                                         {"b", "negative"},
                                         {std::nullopt, "positive"}}),
                               std::nullopt),
            head +
                "  pooled (n=5): 2 positive / 2 negative / 1 other → mixed\n"
                "  task_tag=b (n=2): 0 positive / 2 negative / 0 other → negative\n"
                "  other strata (n=3): 2 positive / 0 negative / 1 other → positive\n");
  // No tag at all: only the pooled line.
  EXPECT_EQ(stratified_summary(outcomes({{std::nullopt, "mixed"}}), std::nullopt),
            head + "  pooled (n=1): 0 positive / 0 negative / 1 other → mixed\n");
  // A given tag that no chain has: empty focus stratum, no Simpson line.
  EXPECT_EQ(stratified_summary(outcomes({{"a", "negative"}}), "zzz"),
            head +
                "  pooled (n=1): 0 positive / 1 negative / 0 other → negative\n"
                "  task_tag=zzz (n=0): 0 positive / 0 negative / 0 other → mixed\n"
                "  other strata (n=1): 0 positive / 1 negative / 0 other → negative\n");
}

class InterventionTest : public CausalTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing_support::FakeOpenAi>(); }
  static void TearDownTestSuite() { server_.reset(); }
  // Two decisions share the deploy on friday text: a negative ops edge at 0.9 and a positive web
  // edge at 0.8.
  void SetUp() override {
    CausalTest::SetUp();
    server_->reset();
    a_ = decision("a", "deploy on friday", "outage all weekend",
                  {.confidence = 0.9, .polarity = "negative", .task_tag = "ops"});
    b_ = decision("b", "deploy on friday with canary", "smooth release",
                  {.confidence = 0.8, .polarity = "positive", .task_tag = "web"});
  }
  // Points the embedding settings at the fake server, then resets the shared embedding state so
  // the new settings take effect.
  void use_embeddings() {
    setenv("TARNWICK_EMBED_API", server_->url().c_str(), 1);
    setenv("TARNWICK_EMBED_KEY", "k", 1);
    embed::reset_shared_state_for_testing();
  }

  static inline std::unique_ptr<testing_support::FakeOpenAi> server_;
  int64_t a_ = 0, b_ = 0;
};

TEST_F(InterventionTest, Bm25SeedsGiveVerdictsAndSummary) {
  // Without embedding settings bm25 finds both chains. With one hop, chain confidence equals edge
  // confidence. With one chain per tag the focus is web, the tag that first occurs later, matching
  // the summary test.
  EXPECT_EQ(intervention_query(mem(), "deploy on friday"),
            "[bm25] Predicted effect(s) of \"deploy on friday\" — 2 chain(s) (showing 2, "
            "max_depth=3):\n\n"
            "Chain 1 ⚠️ DANGER (chain confidence: 90%):\n"
            "  hop 1: \"deploy on friday\"\n"
            "         →(caused)→ \"outage all weekend\"\n"
            "         edge confidence: 90%\n"
            "\n"
            "Chain 2 ✅ SAFE (chain confidence: 80%):\n"
            "  hop 1: \"deploy on friday with canary\"\n"
            "         →(caused)→ \"smooth release\"\n"
            "         edge confidence: 80%\n"
            "\n"
            "Stratified by task_tag (terminal outcomes):\n"
            "  pooled (n=2): 1 positive / 1 negative / 0 other → mixed\n"
            "  task_tag=web (n=1): 1 positive / 0 negative / 0 other → positive\n"
            "  other strata (n=1): 0 positive / 1 negative / 0 other → negative\n");
}

TEST_F(InterventionTest, TaskTagChoosesShownChainsAndFocus) {
  // A limit of 0 finds no ranked seed, so the chains come from the keyword step.
  const auto text = intervention_query(mem(), "deploy on friday", "ops", std::nullopt, 0);
  // The ops filter leaves one counted chain, and the limit of 0 shows none. The summary still
  // counts both chains, with ops as its focus.
  EXPECT_EQ(text,
            "[keyword] Predicted effect(s) of \"deploy on friday\" — 1 chain(s) (showing 0, "
            "max_depth=3):\n\n"
            "Stratified by task_tag (terminal outcomes):\n"
            "  pooled (n=2): 1 positive / 1 negative / 0 other → mixed\n"
            "  task_tag=ops (n=1): 0 positive / 1 negative / 0 other → negative\n"
            "  other strata (n=1): 1 positive / 0 negative / 0 other → positive\n");
  // A tag that no chain carries gives zero chains and points the reader to the summary.
  const auto none = intervention_query(mem(), "deploy on friday", "nope");
  EXPECT_NE(none.find("— 0 chain(s) (showing 0, max_depth=3):\n\n(no chains within "
                      "task_tag=nope — see the stratified summary below)\n\nStratified"),
            std::string::npos)
      << none;
}

TEST_F(InterventionTest, KeywordStepAndNoPrecedent) {
  // Substring of a decision but no token of it: only the keyword step finds it.
  const auto keyword = intervention_query(mem(), "y on fri");
  EXPECT_EQ(keyword.rfind("[keyword] Predicted effect(s) of \"y on fri\" — 2 chain(s)", 0), 0u)
      << keyword;
  // When nothing matches, the answer is the no-precedent notice, tagged keyword.
  EXPECT_EQ(intervention_query(mem(), "quantum entanglement"),
            "[keyword] 📭 No precedent found for \"quantum entanglement\" — absence of evidence "
            "is not evidence of safety. Proceed with caution, and record the outcome afterward "
            "with record_decision.");
}

TEST_F(InterventionTest, SemanticSeedsWinAndStopTheFallbacks) {
  use_embeddings();
  ASSERT_TRUE(store::upsert_edge_embedding(store(), a_, "m", std::vector<float>{1, 0, 0}).ok());
  ASSERT_TRUE(store::upsert_edge_embedding(store(), b_, "m", std::vector<float>{0, 1, 0}).ok());
  // The query vector [1, 0.1, 0] lies close to a's [1, 0, 0] and nearly at right angles to b's [0,
  // 1, 0], and only the outage chain is shown.
  server_->set_default("/embeddings", {{"embedding", {1.0, 0.1, 0.0}}});
  const auto text = intervention_query(mem(), "ship late in the week");
  EXPECT_EQ(
      text.rfind("[semantic] Predicted effect(s) of \"ship late in the week\" — 1 chain(s)", 0), 0u)
      << text;
  EXPECT_NE(text.find("outage all weekend"), std::string::npos);
  EXPECT_EQ(text.find("smooth release"), std::string::npos);

  // Seeds found by meaning but every edge leaving them is below 0.3: no fallback runs.
  exec("UPDATE causal_edges SET confidence = 0.2 WHERE id = " + std::to_string(a_));
  // The query text matches both decisions word for word, yet the answer stays tagged semantic: no
  // bm25 or keyword step replaced the empty result.
  EXPECT_EQ(intervention_query(mem(), "deploy on friday").rfind("[semantic] 📭 No precedent", 0),
            0u);
}

}  // namespace
}  // namespace tarnwick::memory

/*
 * Tests for reconstruct_lesson, which prints the subgraph of causal edges matching a query: a
 * header, then one line per edge. Without a model it ends with a hint to configure one. With one,
 * it asks a chat endpoint for a narrative and, when calibration is above 1, for extra samples
 * whose word overlap gives an agreement score. A fake server shared by the suite answers scripted
 * replies in order, and each test queues its replies before the call. A second suite checks that
 * lesson_neighbour_sql returns the same edge ids as a plain filter on random graphs.
 */
#include <gtest/gtest.h>

#include "core/memory/causal.hpp"

#include <fmt/format.h>

#include <random>

#include "core/store/edges.hpp"
#include "core/store/in_list.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::memory {
namespace {

using causal_testing::CausalTest;
using nlohmann::json;

class ReconstructLessonTest : public CausalTest {
 protected:
  // One fake server lives for the whole suite. SetUp resets it, so each test starts with no queued
  // replies.
  static void SetUpTestSuite() { server_ = std::make_unique<testing_support::FakeOpenAi>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    CausalTest::SetUp();
    server_->reset();
    // The seed gives d1 to o1 at 0.8, then o1 to d2 at 0.6 with positive polarity, so "parser"
    // reaches two edges. The third decision shares no words with the query.
    e1_ = decision("1", "tune the parser", "parse errors gone", {.confidence = 0.8});
    chunk("d2", "ship release");
    e2_ = edge({.from = "o1", .to = "d2", .confidence = 0.6, .polarity = "positive"});
    decision("3", "unrelated thing", "nothing", {.confidence = 0.9});
  }
  llm::LlmConfig settings() const { return {server_->url(), "k", "m"}; }
  // Each edge line shows its id, confidence with two decimals and polarity, with "?" when none was
  // set.
  std::string header_and_lines() const {
    return "[bm25] Rudada subgraph for \"parser\" (2 edge(s), max 20):\n#" + std::to_string(e1_) +
           " caused conf=0.80 pol=? | \"tune the parser\" → \"parse errors gone\"\n#" +
           std::to_string(e2_) +
           " caused conf=0.60 pol=positive | \"parse errors gone\" → \"ship release\"\n";
  }
  size_t chat_requests() const { return server_->requests().size(); }
  void reply(const std::string& content) {
    // Each reply() or fail() queues one answer for /chat/completions. fail() queues an HTTP 500.
    server_->script({{"path", "/chat/completions"}, {"content", content}});
  }
  void fail() { server_->script({{"path", "/chat/completions"}, {"status", 500}}); }

  static inline std::unique_ptr<testing_support::FakeOpenAi> server_;
  int64_t e1_ = 0, e2_ = 0;
};

// Limit 0 still prints the header with zero edges, and a query with no match returns only the
// empty-context message.
TEST_F(ReconstructLessonTest, SubgraphWithoutModel) {
  EXPECT_EQ(reconstruct_lesson(mem(), "parser"),
            header_and_lines() + "\n(configure TARNWICK_LLM_* for narrative reconstruction)\n");
  EXPECT_EQ(reconstruct_lesson(mem(), "quantum"),
            "[bm25] 📭 No recorded causal context found for \"quantum\".");
  EXPECT_EQ(reconstruct_lesson(mem(), "parser", 0),
            "[bm25] Rudada subgraph for \"parser\" (0 edge(s), max 0):\n"
            "\n(configure TARNWICK_LLM_* for narrative reconstruction)\n");
}

TEST_F(ReconstructLessonTest, EdgeLinesShareTheirBudgetByCharacters) {
  // é and ü take two bytes each in UTF-8, so the expected cuts are measured in characters, not
  // bytes.
  std::string e_acute, u_umlaut;
  for (int i = 0; i < 60; ++i) {
    e_acute += "é";
    u_umlaut += "ü";
  }
  const int64_t id = decision("4", "lexer " + e_acute, u_umlaut,
                              {.confidence = 0.5, .polarity = "mixed"});
  // The head takes 29 characters (with a one-digit id), so 81 remain: 40 for the decision and
  // 41 for the outcome, each cut to one character less followed by "…".
  ASSERT_LT(id, 10);
  const std::string head = "#" + std::to_string(id) + " caused conf=0.50 pol=mixed";
  // "lexer " plus 33 é is 39 characters, and "…" makes 40. 40 ü plus "…" makes 41.
  const std::string line = head + " | \"lexer " + e_acute.substr(0, 33 * 2) + "…\" → \"" +
                           u_umlaut.substr(0, 40 * 2) + "…\"";
  EXPECT_EQ(reconstruct_lesson(mem(), "lexer"),
            "[bm25] Rudada subgraph for \"lexer\" (1 edge(s), max 20):\n" + line +
                "\n\n(configure TARNWICK_LLM_* for narrative reconstruction)\n");
}

// One narrative call is followed by three calibration calls, one of which fails. The narrative is
// trimmed, and the two samples that came back agree fully.
TEST_F(ReconstructLessonTest, NarrativeAndAgreement) {
  reply("  Tuning the parser removed the errors.\n");
  reply("parser tuning removed errors");
  fail();
  reply("parser tuning removed errors");
  EXPECT_EQ(reconstruct_lesson_with_config(store(), "parser", 20, 3, settings()),
            header_and_lines() +
                "\nReconstructed lesson:\nTuning the parser removed the errors.\n"
                "\nreconstruction agreement (2 samples): 100%\n");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto first = json::parse(requests[0]["body"].get<std::string>());
  // The narrative request is sent at temperature 0, and calibration samples at 0.7.
  EXPECT_EQ(first["temperature"], 0.0);
  EXPECT_NE(first["messages"][1]["content"].get<std::string>().find("Topic: parser\n\nCausal "
                                                                    "edges:\n#"),
            std::string::npos);
  EXPECT_NEAR(json::parse(requests[1]["body"].get<std::string>())["temperature"].get<double>(), 0.7,
              1e-6);
}

TEST_F(ReconstructLessonTest, LowAgreementWarns) {
  // The first reply becomes the narrative, and the next three are the samples being compared.
  reply("lesson");
  reply("alpha beta");
  reply("gamma delta");
  reply("alpha gamma");
  // Pairs: {alpha,beta}/{gamma,delta} 0, {alpha,beta}/{alpha,gamma} 1/3, {gamma,delta}/{alpha,
  // gamma} 1/3: mean 2/9.
  const auto text = reconstruct_lesson_with_config(store(), "parser", 20, 3, settings());
  EXPECT_NE(text.find("\nreconstruction agreement (3 samples): 22%\n⚠️ low reconstruction "
                      "agreement — underlying memories may be unreliable\n"),
            std::string::npos)
      << text;
}

// Each case counts chat requests. A failed narrative stops at one request. Calibrate 1 adds no
// samples. A single returned sample gives no agreement line. Calibrate 1000 is held to 10 samples,
// so 11 requests.
TEST_F(ReconstructLessonTest, FailuresAndCalibrationBounds) {
  struct Case {
    const char* name;
    std::vector<bool> replies;  // true: a narrative, false: a failure
    uint64_t calibrate;
    size_t requests;
    std::string tail;
  } cases[] = {
      {"first narrative fails",
       {false},
       5,
       1,
       "\n(narrative reconstruction failed — subgraph above is complete)\n"},
      {"calibrate 1 is off", {true}, 1, 1, "\nReconstructed lesson:\nok\n"},
      {"one sample back", {true, true, false, false}, 3, 4, "\nReconstructed lesson:\nok\n"},
      {"calibrate is capped", {}, 1000, 11, "\nreconstruction agreement (10 samples): 100%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    for (bool ok : c.replies) ok ? reply("ok") : fail();
    const auto text =
        reconstruct_lesson_with_config(store(), "parser", 20, c.calibrate, settings());
    // Guards the substr below against a text shorter than the expected tail.
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    EXPECT_EQ(chat_requests(), c.requests);
  }
}

}  // namespace
}  // namespace tarnwick::memory

namespace tarnwick::memory {
namespace {

// The neighbour statement against the plain "from_id IN (…) OR to_id IN (…)" filter over the
// live edges, on random graphs with many equal confidences, retired edges and self-loops.
class LessonNeighboursTest : public causal_testing::CausalTest {};

// A fixed seed keeps the random graphs repeatable. About one edge in 12 is a self-loop, and
// confidences come from 0, 0.25, 0.5 and 0.75, so ties are common.
TEST_F(LessonNeighboursTest, SameAsThePlainFilter) {
  std::mt19937 rng(23);
  for (int i = 0; i < 40; ++i) chunk("c" + std::to_string(i), "text " + std::to_string(i));
  std::vector<int64_t> ids;
  for (int i = 0; i < 300; ++i) {
    const std::string a = "c" + std::to_string(rng() % 40);
    const std::string b = rng() % 12 == 0 ? a : "c" + std::to_string(rng() % 40);
    ids.push_back(edge({.from = a, .to = b, .confidence = static_cast<double>(rng() % 4) / 4.0}));
  }
  // Every edge whose id is divisible by 9 is retired, so both statements must skip those rows.
  exec("UPDATE causal_edges SET valid_to = 1 WHERE id % 9 = 0");
  auto conn = store::checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // Binds seeds first, then the node list twice for the from_id and to_id IN lists, then the
  // limit. Both statements must use that placeholder order.
  const auto run = [&](const std::string& sql, const std::vector<int64_t>& seeds,
                       const std::vector<std::string>& nodes, int64_t limit) {
    auto stmt = (*conn)->prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok());
    int p = 0;
    for (int64_t id : seeds) stmt->bind(++p, id);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& n : nodes) stmt->bind(++p, n);
    }
    stmt->bind(++p, limit);
    std::vector<int64_t> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->int64_at(0));
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<int64_t> seeds;
    std::vector<std::string> nodes;
    // Each round picks 1 to 6 seed edges and the same number of nodes, and seeds are excluded from
    // the results.
    for (size_t i = 0, n = 1 + rng() % 6; i < n; ++i) {
      seeds.push_back(ids[rng() % ids.size()]);
      nodes.push_back("c" + std::to_string(rng() % 40));
    }
    const std::string marks = store::placeholder_list(nodes.size());
    const std::string plain = fmt::format(
        "SELECT {}{}WHERE ce.valid_to IS NULL AND ce.id NOT IN ({}) AND (ce.from_id IN ({}) OR "
        "ce.to_id IN ({})) ORDER BY ce.confidence DESC LIMIT ?",
        store::EDGE_COLUMNS, store::EDGE_FROM, store::placeholder_list(seeds.size()), marks,
        marks);
    // Odd rounds use limit 7 to cut inside tied confidences, and even rounds use 200 to return
    // every match. Results are compared as ordered lists.
    const int64_t limit = round % 2 ? 7 : 200;
    SCOPED_TRACE(round);
    EXPECT_EQ(run(lesson_neighbour_sql(seeds.size(), nodes.size()), seeds, nodes, limit),
              run(plain, seeds, nodes, limit));
  }
}

}  // namespace
}  // namespace tarnwick::memory

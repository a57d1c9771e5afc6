/*
 * Tests recurrence detection. session_similarity is the cosine of two embeddings, and
 * RecurrenceReferences holds the stored session embeddings and picks the best match for a session
 * at or above a threshold. distill_if_recurring then distills a session together with its match,
 * or distills it at once when it has no embedding. The fixture logs sessions into the store and
 * scripts the fake chat server, then checks which sessions were marked distilled and what the
 * model was asked.
 */
#include "core/distill/recurrence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/store/vectors.hpp"
#include "tests/core/distill/distill_fixture.hpp"

namespace tarnwick::distill {
namespace {

using testing::DistillTest;

class RecurrenceTest : public DistillTest {
 protected:
  // Loads the references from the store. On failure it records a test failure and returns an empty
  // set, so the test goes on instead of crashing.
  RecurrenceReferences references() {
    auto refs = RecurrenceReferences::load(store());
    EXPECT_TRUE(refs.ok()) << refs.error().to_string();
    return refs.ok() ? std::move(*refs) : RecurrenceReferences();
  }
  // Every request uses the date 2024-05-01, which the prompt check below looks for, and a default
  // threshold of 0.6.
  RecurrenceRequest request(int64_t session_id, std::optional<std::vector<float>> embedding,
                            float threshold = 0.6f) {
    RecurrenceRequest r;
    r.store = store();
    r.llm = llm();
    r.date = "2024-05-01";
    r.session_id = session_id;
    r.embedding = std::move(embedding);
    r.threshold = threshold;
    return r;
  }
};

TEST(SessionSimilarity, CosineWithItsZeroCases) {
  // {1,0}·{1,1} = 1, divided by 1·√2, gives about 0.7071.
  EXPECT_FLOAT_EQ(session_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 1}),
                  static_cast<float>(1 / std::sqrt(2.0)));
  // Vectors of different lengths, a zero vector and two empty vectors all give 0 rather than an
  // error or NaN.
  EXPECT_EQ(session_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);
  EXPECT_EQ(session_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0f);
  EXPECT_EQ(session_similarity(std::vector<float>{}, std::vector<float>{}), 0.0f);
}

TEST_F(RecurrenceTest, ThresholdTiesLengthsAndSelf) {
  log_session(1, {{"u", "a"}}, std::vector<float>{1, 0});
  log_session(2, {{"u", "b"}}, std::vector<float>{0.6f, 0.8f});
  log_session(3, {{"u", "c"}}, std::vector<float>{1, 0});     // ties with 1, later wins
  log_session(4, {{"u", "d"}}, std::vector<float>{1, 0, 0});  // another length
  log_session(5, {{"u", "e"}}, std::nullopt);
  exec("INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, "
       "embedding) VALUES ('6:0', 6, 0, 'u', 'f', 0, x'0000803f00')");  // 5 bytes: skipped
  const RecurrenceReferences refs = references();
  EXPECT_EQ(refs.size(), 5u);
  const std::vector<float> v{1, 0};

  struct Case {
    const char* name;
    int64_t self;
    float threshold;
    std::optional<int64_t> match;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // v = {1,0} scores 1.0 against sessions 1 and 3, 0.6 against session 2 and 0 against session 4.
  // A tie goes to the later reference, excluding self leaves session 1, and a threshold equal to
  // the similarity still matches. Any comparison with a NaN threshold is false, so nothing
  // matches.
  const Case cases[] = {
      {"equal best: the later reference", 99, 0.6f, 3},
      {"itself never", 3, 0.6f, 1},
      {"exactly 1.0 at threshold 1.0", 99, 1.0f, 3},
      {"threshold just above", 99, std::nextafter(1.0f, 2.0f), std::nullopt},
      {"zero threshold: the other length qualifies, but the best wins", 99, 0.0f, 3},
      {"NaN never matches", 99, nan, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = refs.best_match(c.self, v, c.threshold);
    EXPECT_EQ(m ? std::optional<int64_t>(m->session_id) : std::nullopt, c.match);
  }
  // The boundary: a similarity equal to the threshold qualifies.
  const std::vector<float> q{0, 1};
  // {0,1}·{0.6,0.8} = 0.8, so a threshold of exactly that value selects session 2, and the next
  // float above it selects nothing.
  const float sim2 = session_similarity(q, std::vector<float>{0.6f, 0.8f});
  EXPECT_EQ(refs.best_match(99, q, sim2)->session_id, 2);
  EXPECT_FALSE(refs.best_match(99, q, std::nextafter(sim2, 2.0f)));
  // Only references of another length: similarity 0, a match only at a threshold of 0 or less.
  const std::vector<float> w{0, 0, 1, 0};
  EXPECT_FALSE(refs.best_match(99, w, 0.1f));
  // At a threshold of 0, every reference qualifies with a similarity of 0, and the later-wins tie
  // rule picks the last one.
  auto last = refs.best_match(99, w, 0.0f);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->session_id, 4);  // every similarity is 0: the last reference
  EXPECT_EQ(last->similarity, 0.0f);
}

TEST_F(RecurrenceTest, TheLowestTenThousandOtherSessionsAreCompared) {
  // Logs sessions 1 through 10002, each with a one-float embedding that is identical for all of
  // them.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10002) "
       "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, "
       "embedding) SELECT i || ':0', i, 0, 'u', 't', 0, x'0000803f' FROM n");
  RecurrenceReferences refs = references();
  const std::vector<float> v{1};
  // Only the ten thousand lowest session ids other than self are compared, and ties go to the
  // later id. For self 20000 that is sessions 1 to 10000, so 10000 wins. For self 5 it is 1 to 4
  // and 6 to 10001, so 10001 wins.
  EXPECT_EQ(refs.best_match(20000, v, 0.5f)->session_id, 10000);
  EXPECT_EQ(refs.best_match(5, v, 0.5f)->session_id, 10001);
  // Adding session 0 pushes 10000 out of the lowest ten thousand, leaving 9999 as the latest
  // compared.
  refs.add(0, {1});
  EXPECT_EQ(refs.best_match(20000, v, 0.5f)->session_id, 9999);
  // Session 30000 lies above the cutoff, so the result does not change.
  refs.add(30000, {1});
  EXPECT_EQ(refs.best_match(20000, v, 0.5f)->session_id, 9999);
}

TEST_F(RecurrenceTest, WithoutEmbeddingTheSessionIsDistilledAtOnce) {
  log_session(1, {{"user", "we chose sqlite"}, {"assistant", "noted"}}, std::nullopt);
  // The scripted reply yields one fact, which must land in agent_facts.
  server_->script({{"content", R"([{"kind":"fact","text":"Uses SQLite"}])"}});
  auto out = distill_if_recurring(request(1, std::nullopt));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->recurred);
  EXPECT_FALSE(out->matched_session);
  EXPECT_FALSE(out->similarity);
  ASSERT_EQ(out->items.size(), 1u);
  EXPECT_TRUE(distilled(1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts WHERE value = 'Uses SQLite'"), 1);
  // Exactly one chat request is made, and it carries both the session date and the transcript.
  const auto asked = chat_user_messages();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("Session date: 2024-05-01"), std::string::npos);
  EXPECT_NE(asked[0].find("we chose sqlite"), std::string::npos);
}

TEST_F(RecurrenceTest, TwoPendingSessionsOnOneTopicRecurTogether) {
  log_session(1, {{"user", "first talk about rust lifetimes"}}, std::vector<float>{1, 0});
  log_session(2, {{"user", "second talk about rust lifetimes"}}, std::vector<float>{0.9f, 0.1f});

  // Alone, and again on a re-run, a session never matches itself.
  auto alone = distill_if_recurring(request(1, std::vector<float>{1, 0}, 0.999f));
  ASSERT_TRUE(alone.ok());
  EXPECT_FALSE(alone->recurred);
  EXPECT_FALSE(distilled(1));
  EXPECT_EQ(request_count("/chat/completions"), 0u);

  server_->script({{"content", R"([{"kind":"lesson","text":"Borrow checker rules"}])"}});
  RecurrenceReferences refs = references();
  auto req = request(2, std::vector<float>{0.9f, 0.1f});
  // Passing preloaded references lets the caller share one load across several requests.
  req.references = &refs;
  auto out = distill_if_recurring(req);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->recurred);
  EXPECT_EQ(out->matched_session, 1);
  // {0.9,0.1}·{1,0} = 0.9, divided by √0.82, gives about 0.9939.
  EXPECT_NEAR(*out->similarity, 0.9939f, 1e-4);
  EXPECT_TRUE(distilled(1));
  EXPECT_TRUE(distilled(2));
  // The shared extraction produces one chunk, not one per session.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE text LIKE '%Borrow checker rules'"), 1);
  // The matched session's transcript comes first.
  const auto asked = chat_user_messages();
  ASSERT_EQ(asked.size(), 1u);
  const size_t first = asked[0].find("first talk");
  const size_t second = asked[0].find("second talk");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(RecurrenceTest, AFailedExtractionLeavesBothSessionsPending) {
  log_session(1, {{"user", "a"}}, std::vector<float>{1, 0});
  log_session(2, {{"user", "b"}}, std::vector<float>{1, 0});
  // Every chat request now fails with status 500, so extraction fails after the match is found.
  server_->set_default("/chat/completions", {{"status", 500}});
  auto out = distill_if_recurring(request(2, std::vector<float>{1, 0}));
  ASSERT_FALSE(out.ok());
  // rfind with position 0 checks that the error starts with this text.
  EXPECT_EQ(out.error().to_string().rfind("LLM API returned status 500", 0), 0u);
  EXPECT_FALSE(distilled(1));
  EXPECT_FALSE(distilled(2));
}

}  // namespace
}  // namespace tarnwick::distill

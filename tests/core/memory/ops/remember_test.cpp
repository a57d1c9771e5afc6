/*
 * Tests remember and its helpers. split_turns breaks pasted text into speaker turns, and
 * session_day keeps the day part of a timestamp. remember stores the conversation raw when no chat
 * model resolves. Otherwise it sends the turns to the scripted model and writes each extracted
 * item as a fact, causal edge or episode. Its answers count only what was actually written.
 */
#include "core/memory/ops/remember.hpp"

#include <gtest/gtest.h>

#include "core/llm/resolve.hpp"
#include "tests/core/memory/ops/ops_fixture.hpp"

namespace tarnwick::memory {
namespace {

using nlohmann::json;

class RememberTest : public testing::OpsTest {
 protected:
  // Shortens the extraction retry waits to three small durations so the 503 test finishes quickly.
  void fast_retries() {
    distill::set_retry_settings_for_testing(distill::RetrySettings{std::chrono::milliseconds(20),
                                                                   std::chrono::milliseconds(600),
                                                                   std::chrono::milliseconds(100)});
  }
  // Returns the content of the second message in the last request body, which carries the
  // conversation text.
  std::string last_user_message() {
    const auto reqs = server_->requests();
    return json::parse(reqs.back()["body"].get<std::string>())["messages"][1]["content"];
  }
};

// Lines are trimmed and blank ones dropped, including those holding only '\r' or an ideographic
// space. Each line splits at its first colon only, so '10:30' survives. A line with no colon keeps
// the previous speaker, and a leading colon gives an empty speaker.
TEST(RememberTurns, SplitsLinesIntoSpeakerTurns) {
  const auto turns = split_turns(
      "user: hello there \r\n\n   \nno colon here\n: empty speaker\nbot: meet at 10:30\n  Ann :  "
      "hi");
  const std::vector<distill::Turn> expected = {{"user", "hello there"},
                                               {"user", "no colon here"},
                                               {"", "empty speaker"},
                                               {"bot", "meet at 10:30"},
                                               {"Ann", "hi"}};
  EXPECT_EQ(turns, expected);
  EXPECT_TRUE(split_turns(" \n\t\r\n\u3000").empty());
}

// The day is the first ten characters, counted as characters rather than bytes; anything shorter
// than ten gives an empty day.
TEST(RememberTurns, SessionDayIsFirstTenCharacters) {
  EXPECT_EQ(session_day(std::nullopt), "");
  EXPECT_EQ(session_day("2024-05-1"), "");
  EXPECT_EQ(session_day("2024-05-01"), "2024-05-01");
  EXPECT_EQ(session_day("2024-05-01T10:00"), "2024-05-01");
  EXPECT_EQ(session_day("ééééééééééé"), "éééééééééé");
}

// Empty or whitespace-only input is refused before any model request.
TEST_F(RememberTest, NoMessagesWithOrWithoutModel) {
  EXPECT_EQ(remember(memory(), "  \n \t \n"),
            "❌ No messages to remember. Paste conversation text.");
  use_llm();
  EXPECT_EQ(remember(memory(), ""), "❌ No messages to remember. Paste conversation text.");
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(RememberTest, RawFallbackWithoutModel) {
  setenv("DEEPSEEK_API_KEY", "", 1);  // an empty key is no key
  const std::string messages = "user: " + std::string(694, 'x');
  // With no model, the whole paste becomes one edge. Its cause is the first 500 of the paste's 700
  // characters and its effect a fixed note, tagged remember and temporal at 0.3, with no polarity.
  EXPECT_EQ(remember(memory(), messages),
            "✅ Stored raw (no LLM for extraction). Set TARNWICK_LLM_API for auto-extraction.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 1);
  EXPECT_EQ(text("SELECT cf.text FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id"),
            messages.substr(0, 500));
  EXPECT_EQ(text("SELECT ct.text || '|' || relation || '|' || task_tag || '|' || discovered_by || "
                 "'|' || confidence || '|' || COALESCE(outcome_polarity, 'none') FROM causal_edges "
                 "ce JOIN chunks ct ON ct.id = ce.to_id"),
            "remember (no LLM available, stored raw)|caused|remember|temporal|0.3|none");
  // The raw path leaves changes_since_build untouched.
  EXPECT_EQ(memory().changes_since_build.load(), 0u);
}

TEST_F(RememberTest, ResolveConfigFallsBackToOutsideProviderKey) {
  // Unset settings and an empty outside key both resolve to nothing. A non-empty DEEPSEEK_API_KEY
  // selects that provider with model deepseek-chat, and TARNWICK_LLM_* settings take precedence
  // once set.
  EXPECT_FALSE(llm::resolve_llm_config());
  setenv("DEEPSEEK_API_KEY", "", 1);
  EXPECT_FALSE(llm::resolve_llm_config());
  setenv("DEEPSEEK_API_KEY", "sk-1", 1);
  auto outside = llm::resolve_llm_config();
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->api, llm::kDeepseekApi);
  EXPECT_EQ(outside->key, "sk-1");
  EXPECT_EQ(outside->model, "deepseek-chat");
  use_llm();
  auto configured = llm::resolve_llm_config();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->api, server_->url());
  EXPECT_EQ(configured->key, "test-key");
}

TEST_F(RememberTest, ExtractsAndStoresItems) {
  use_llm();
  chat_reply(R"([
    {"kind": "fact", "text": "Works at Acme as a data engineer"},
    {"kind": "fact", "text": "Lives in Lisbon"},
    {"kind": "preference", "text": "Prefers tea over coffee"},
    {"kind": "causal", "decision": "added retries", "causal_relation": "prevented", "text": "timeouts stopped"},
    {"kind": "causal", "text": )" +
             json(std::string(85, 'z')).dump() + R"(}
  ])");
  const std::string answer =
      remember(memory(), "user: I work at Acme\nassistant:  noted \nuser: retries fixed it",
               "2024-05-01T10:00");
  // Preferences count as facts, and each listed item is cut to 80 characters with no ellipsis.
  EXPECT_EQ(answer,
            "✅ Extracted 5 memories: 3 facts, 2 causal edges, 0 episodes\n"
            "  [fact] Works at Acme as a data engineer\n"
            "  [fact] Lives in Lisbon\n"
            "  [preference] Prefers tea over coffee\n"
            "  [causal] timeouts stopped\n"
            "  [causal] " +
                std::string(80, 'z'));
  // The prompt carries the session day and the turns rebuilt as trimmed 'speaker: text' lines.
  EXPECT_EQ(last_user_message(),
            "Session date: 2024-05-01\n\nConversation:\nuser: I work at Acme\nassistant: noted\n"
            "user: retries fixed it\n");
  // Facts use the item kind as key, with user scope, source remember and confidence 0.8.
  EXPECT_EQ(text("SELECT group_concat(key || '=' || value || '/' || scope || '/' || source || '/' "
                 "|| confidence, ';') FROM agent_facts"),
            "fact=Works at Acme as a data engineer/user/remember/0.8;fact=Lives in "
            "Lisbon/user/remember/0.8;preference=Prefers tea over coffee/user/remember/0.8");
  // A causal item with decision and relation is stored as given at 0.8. One without them falls
  // back to cause 'decision' and relation 'caused' at 0.7.
  EXPECT_EQ(text("SELECT group_concat(cf.text || '>' || relation || '/' || confidence || '/' || "
                 "task_tag || '/' || discovered_by, ';') FROM causal_edges ce JOIN chunks cf ON "
                 "cf.id = ce.from_id"),
            "added retries>prevented/0.8/remember/llm_inferred;decision>caused/0.7/remember/"
            "llm_inferred");
  // One remember call is one change, however many items it wrote.
  EXPECT_EQ(memory().changes_since_build.load(), 1u);
}

TEST_F(RememberTest, FailedFactBecomesEpisodeAndOnlyWrittenEpisodesCount) {
  use_llm();
  // The trigger makes every fact insert fail.
  exec("CREATE TRIGGER no_facts BEFORE INSERT ON agent_facts BEGIN SELECT RAISE(ABORT, 'no'); END");
  chat_reply(R"([{"kind": "event", "text": "Ran 5k"}])");
  // The event item is stored as an episode edge: its text as cause, '(observed)' as effect,
  // relation no_effect, confidence 0.3.
  EXPECT_EQ(remember(memory(), "I ran 5k"),
            "✅ Extracted 1 memories: 0 facts, 0 causal edges, 1 episodes\n  [event] Ran 5k");
  EXPECT_EQ(text("SELECT cf.text || '>' || ct.text || '/' || relation || '/' || confidence FROM "
                 "causal_edges ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = "
                 "ce.to_id"),
            "Ran 5k>(observed)/no_effect/0.3");

  exec(
      "CREATE TRIGGER no_edges BEFORE INSERT ON causal_edges BEGIN SELECT RAISE(ABORT, 'no'); "
      "END");
  // With both tables blocked nothing is written. The headline still counts both extracted items
  // and lists them, but every written count stays 0.
  chat_reply(R"([{"kind": "lesson", "text": "Stretch first"}, {"kind": "causal", "text": "x"}])");
  EXPECT_EQ(remember(memory(), "tip: stretch"),
            "✅ Extracted 2 memories: 0 facts, 0 causal edges, 0 episodes\n  [lesson] Stretch "
            "first\n  [causal] x");
}

TEST_F(RememberTest, NothingWorthRememberingAndExtractionFailure) {
  use_llm();
  // A reply with no usable JSON items means nothing to store.
  chat_reply("Nothing here, sorry.");
  EXPECT_EQ(remember(memory(), "hi"), "ℹ️ Nothing worth remembering in this conversation.");

  fast_retries();
  // Every chat request now fails with 503, so the retries run out and the status reaches the
  // answer; neither call wrote any rows.
  server_->set_default("/chat/completions", {{"status", 503}, {"body", "busy"}});
  EXPECT_EQ(remember(memory(), "hi"),
            "❌ Extraction failed: LLM API returned status 503 Service Unavailable");
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM causal_edges") + scalar("SELECT COUNT(*) FROM agent_facts"), 0);
}

}  // namespace
}  // namespace tarnwick::memory

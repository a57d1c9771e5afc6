/*
 * Tests that record_items stores fact and preference items as rows in agent_facts keyed by their
 * kind, turns lesson and event items into chunks whose ids start with 'distill:', and stops at the
 * first insert that fails. It also tests that session_start_date returns the UTC day of a
 * session's earliest logged turn, or the caller's fallback. Each test runs against the store from
 * DistillTest, and checks it directly through the fixture's scalar and exec helpers.
 */
#include "core/distill/record.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "tests/core/distill/distill_fixture.hpp"

namespace tarnwick::distill {
namespace {

using testing::DistillTest;

// Builds a RawItem with a fixed date, so that only the kind and the text vary between items.
RawItem item(ItemKind kind, std::string text) {
  RawItem i;
  i.kind = kind;
  i.text = std::move(text);
  i.date = "2024-03-01";
  return i;
}

class RecordItemsTest : public DistillTest {};

TEST_F(RecordItemsTest, FactsByKeyAndEpisodesAsDistilledChunks) {
  // Two of the four items go to agent_facts and two go to chunks, and the returned count of 4
  // covers both kinds.
  auto n = record_items(store(), {item(ItemKind::kFact, "Owns a bike"),
                                  item(ItemKind::kPreference, "Likes green tea"),
                                  item(ItemKind::kLesson, "Pin the compiler version"),
                                  item(ItemKind::kEvent, "Moved to Berlin")});
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 4u);
  // Distilled facts are expected to carry a fixed scope, source and confidence of 0.8, whatever
  // their text.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts WHERE key = 'fact' AND value = 'Owns a bike' "
                   "AND scope = 'user' AND source = 'distill' AND confidence = 0.8"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts WHERE key = 'preference' AND "
                   "value = 'Likes green tea'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE id LIKE 'distill:%'"), 2);

  // An empty item list is not an error and records nothing.
  auto none = record_items(store(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

TEST_F(RecordItemsTest, StopsAtTheFirstFailure) {
  // The trigger aborts only the insert whose value is 'bad', so the second of the three items
  // fails.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_facts WHEN NEW.value = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto n = record_items(store(), {item(ItemKind::kFact, "first"), item(ItemKind::kFact, "bad"),
                                  item(ItemKind::kFact, "third")});
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().to_string().find("refused"), std::string::npos) << n.error().to_string();
  // The first item stays written, so nothing is rolled back, and the third is never attempted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts WHERE value = 'first'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts WHERE value = 'third'"), 0);
}

class SessionStartDateTest : public DistillTest {};

TEST_F(SessionStartDateTest, UtcDayOfTheEarliestTurnOrTheFallback) {
  // 2024-03-09 23:30 UTC is already the 10th in Tokyo; the date stays the UTC day.
  const char* old_tz = getenv("TZ");
  // A copy is kept because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Tokyo", 1);
  // tzset makes the C library re-read TZ, so the Tokyo zone really applies to the calls below.
  tzset();
  log_session(7, {{"user", "late"}}, std::nullopt, 1710027000);
  log_session(7, {{"user", "x"}, {"user", "earlier turn of the same session"}}, std::nullopt,
              1710027000 + 86400);
  EXPECT_EQ(session_start_date(store(), 7, "fallback"), "2024-03-09");
  // A session with no logged turns gets the fallback.
  EXPECT_EQ(session_start_date(store(), 8, "2000-01-01"), "2000-01-01");

  // The test expects a timestamp this far ahead to give the fallback rather than a date.
  log_session(9, {{"user", "far future"}}, std::nullopt, 9000000000000);
  EXPECT_EQ(session_start_date(store(), 9, "fb"), "fb");
  // Restores or clears TZ so that later tests see the original zone.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tarnwick::distill

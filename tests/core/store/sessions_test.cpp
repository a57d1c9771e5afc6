/*
 * Tests the session_logs helpers. insert_session_turn writes one turn under an id, and a second
 * write of that id leaves the row unchanged. session_transcript returns a session's (speaker,
 * text) pairs, which need not follow insert order. mark_session_distilled stamps the current clock
 * time into distilled_at on all turns of one session. A transcript read fails as a whole when any
 * row's text is not text.
 */
#include "core/store/sessions.hpp"

#include <gtest/gtest.h>

#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;
using Turns = std::vector<std::pair<std::string, std::string>>;

TEST_F(StoreTest, SessionTurnsWriteOnceAndReadInOrder) {
  // Turns go in as 2, 0, 1, so the expected first, second, third order shows that reads do not
  // follow insertion.
  ASSERT_TRUE(insert_session_turn(store(), "7:2", 7, 2, "user", "third", 30, std::nullopt).ok());
  // Three floats are stored as a 12-byte embedding blob, 4 bytes each.
  ASSERT_TRUE(
      insert_session_turn(store(), "7:0", 7, 0, "user", "first", 10, std::vector<float>{1, 2, 3})
          .ok());
  // An empty vector is still stored as a blob, not as NULL. Only std::nullopt gives NULL, so
  // exactly two rows (7:2 and 8:0) have NULL embeddings.
  ASSERT_TRUE(
      insert_session_turn(store(), "7:1", 7, 1, "agent", "second", 20, std::vector<float>{}).ok());
  ASSERT_TRUE(insert_session_turn(store(), "8:0", 8, 0, "user", "other", 5, std::nullopt).ok());
  // A second write of an id keeps the first row whole.
  ASSERT_TRUE(insert_session_turn(store(), "7:0", 7, 0, "x", "changed", 99, std::nullopt).ok());

  auto turns = session_transcript(store(), 7);
  ASSERT_TRUE(turns.ok());
  EXPECT_EQ(*turns, (Turns{{"user", "first"}, {"agent", "second"}, {"user", "third"}}));
  EXPECT_EQ(scalar("SELECT length(embedding) FROM session_logs WHERE id = '7:0'"), 12);
  // The value is 10, not 99, so the repeated write of 7:0 left the first row's event_time in
  // place.
  EXPECT_EQ(scalar("SELECT event_time FROM session_logs WHERE id = '7:0'"), 10);
  EXPECT_EQ(scalar("SELECT typeof(embedding) = 'blob' FROM session_logs WHERE id = '7:1'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs WHERE embedding IS NULL"), 2);
  // insert_session_turn leaves task_tag NULL on every row it writes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs WHERE task_tag IS NOT NULL"), 0);

  // A session with no rows gives an empty list, not an error.
  auto none = session_transcript(store(), 99);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, SessionTranscriptFailsOnUnreadableRow) {
  exec(
      "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time) "
      "VALUES ('a', 1, 0, 'u', 'ok', 1), ('b', 1, 1, 'u', x'41', 1)");
  auto turns = session_transcript(store(), 1);
  ASSERT_FALSE(turns.ok());
  EXPECT_NE(turns.error().message().find("Invalid column type Blob"), std::string::npos);
}

TEST_F(StoreTest, MarkSessionDistilledStampsEveryTurn) {
  clock::ScopedFakeClock fake(1000);
  // Marking a session that has no turns succeeds and changes nothing.
  ASSERT_TRUE(mark_session_distilled(store(), 3).ok());  // no rows: no error
  ASSERT_TRUE(insert_session_turn(store(), "3:0", 3, 0, "u", "a", 1, std::nullopt).ok());
  ASSERT_TRUE(insert_session_turn(store(), "3:1", 3, 1, "u", "b", 1, std::nullopt).ok());
  ASSERT_TRUE(insert_session_turn(store(), "4:0", 4, 0, "u", "c", 1, std::nullopt).ok());
  ASSERT_TRUE(mark_session_distilled(store(), 3).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs WHERE distilled_at = 1000"), 2);
  // Marking again overwrites the earlier stamp with the new time. Session 4's turn stays NULL
  // throughout.
  fake.set(2000);
  ASSERT_TRUE(mark_session_distilled(store(), 3).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs WHERE distilled_at = 2000"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs WHERE distilled_at IS NULL"), 1);
}

}  // namespace
}  // namespace tarnwick::store

// Waiting for a lock held by another connection: the whole timeout and no longer, afresh for each
// lock, and short enough steps that a waiter gets the write lock between the back-to-back
// transactions of a busy writer.
#include "core/store/busy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/store/sqlite.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Connection> open_waiting(const std::string& path, int timeout_ms) {
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(db.ok());
  auto conn = std::make_unique<Connection>(std::move(*db));
  EXPECT_EQ(set_busy_wait(conn->handle(), timeout_ms), SQLITE_OK);
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode=WAL").ok());
  return conn;
}

TEST(BusyWait, EachWaitLastsTheTimeoutThenFailsAsBusy) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  auto holder = open_waiting(path, 1000);
  auto waiter = open_waiting(path, 150);
  ASSERT_TRUE(holder->exec("CREATE TABLE t (x)").ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  // Twice: the second wait must not inherit what the first one slept.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto start = Clock::now();
    Status st = waiter->exec("BEGIN IMMEDIATE");
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), ErrorCode::kBusy);
    EXPECT_EQ(st.error().message(), "database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(holder->exec("COMMIT").ok());
  EXPECT_TRUE(waiter->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT").ok());
}

// A writer that holds the write lock nearly all the time, as a process recording decisions back
// to back does. SQLite's own handler retries such a lock about a dozen times in 400 ms and is
// refused more often than not; retrying about every millisecond, no waiter is refused.
TEST(BusyWait, WaitersGetTheLockBetweenABusyWritersTransactions) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  {
    auto setup = open_waiting(path, 1000);
    ASSERT_TRUE(setup->exec("CREATE TABLE t (who, n)").ok());
  }
  std::atomic<bool> done{false};
  std::atomic<int> busy_commits{0};
  std::thread busy_writer([&] {
    auto conn = open_waiting(path, 5000);
    for (int i = 0; !done.load(); ++i, ++busy_commits) {
      ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
      ASSERT_TRUE(conn->exec("INSERT INTO t VALUES ('busy', " + std::to_string(i) + ")").ok());
      std::this_thread::sleep_for(std::chrono::microseconds(3000));
      ASSERT_TRUE(conn->exec("COMMIT").ok());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  constexpr int kWaiters = 3;
  constexpr int kWrites = 10;
  std::atomic<int> refused{0};
  std::vector<std::thread> waiters;
  while (busy_commits.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      auto conn = open_waiting(path, 400);
      for (int i = 0; i < kWrites; ++i) {
        // Paced, so that the waiters do not crowd out the busy writer between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!conn->exec("BEGIN IMMEDIATE").ok()) {
          ++refused;
          continue;
        }
        EXPECT_TRUE(conn->exec("INSERT INTO t VALUES (" + std::to_string(w) + ", 0)").ok());
        EXPECT_TRUE(conn->exec("COMMIT").ok());
      }
    });
  }
  for (auto& t : waiters) t.join();
  done = true;
  busy_writer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(busy_commits.load(), kWrites);
  auto check = open_waiting(path, 1000);
  auto count = check->prepare_uncached("SELECT count(*) FROM t WHERE who <> 'busy'");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->int64_at(0), kWaiters * kWrites - refused.load());
}

}  // namespace
}  // namespace tarnwick::store

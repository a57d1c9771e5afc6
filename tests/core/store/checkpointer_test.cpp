// The background checkpointer: it copies the log into the database while writers go on, the log
// starts over instead of growing without end, and a store closes cleanly with a checkpoint under
// way.
#include "core/store/checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/store/pool.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;

// A log frame of a 4096-byte page: the page and its 24-byte header.
constexpr int64_t kFrameBytes = 4096 + 24;

Result<std::unique_ptr<Connection>> open_plain(const std::string& path) {
  TW_ASSIGN_OR_RETURN(Db db, Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  auto conn = std::make_unique<Connection>(std::move(db));
  sqlite3_busy_timeout(conn->handle(), 5000);
  TW_TRY(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"));
  return conn;
}

// Writes `commits` transactions of about ten pages each.
void write_commits(Connection& conn, int commits) {
  auto ins = conn.prepare("INSERT INTO t (pad) VALUES (randomblob(4000))");
  ASSERT_TRUE(ins.ok());
  for (int i = 0; i < commits; ++i) {
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE").ok());
    for (int r = 0; r < 10; ++r) {
      ASSERT_TRUE((*ins)->run().ok());
      (*ins)->reset();
    }
    ASSERT_TRUE(conn.exec("COMMIT").ok());
  }
}

int64_t row_count(Connection& conn) {
  auto count = conn.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(count.ok());
  EXPECT_TRUE((*count)->step().ok());
  return (*count)->int64_at(0);
}

TEST(Checkpointer, TheThreadCopiesTheLogIntoTheDatabase) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_plain(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  ASSERT_TRUE(conn.exec("CREATE TABLE t (pad BLOB)").ok());
  // No inline checkpoints: only the thread writes to the database file.
  auto checkpointer =
      std::make_shared<Checkpointer>([path] { return open_plain(path); },
                                     /*wake_bytes=*/100 * kFrameBytes,
                                     /*bound_bytes=*/int64_t{1} << 40);
  Checkpointer::attach(checkpointer, conn);
  const auto before = std::filesystem::file_size(path);

  write_commits(conn, 50);  // about 500 pages
  for (int i = 0; i < 500 && (checkpointer->runs() == 0 ||
                              std::filesystem::file_size(path) < before + 100 * 4096);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(checkpointer->runs(), 0u);
  EXPECT_GE(std::filesystem::file_size(path), before + 100 * 4096);
  EXPECT_EQ(row_count(conn), 500);
}

TEST(Checkpointer, CommitsPastTheInlineMarkLetTheLogStartOver) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_plain(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  ASSERT_TRUE(conn.exec("CREATE TABLE t (pad BLOB)").ok());
  // A thread that cannot open its connection: all the copying falls to the committing side.
  auto checkpointer = std::make_shared<Checkpointer>(
      []() -> Result<std::unique_ptr<Connection>> {
        return Error(ErrorCode::kDatabase, "unavailable");
      },
      /*wake_bytes=*/100 * kFrameBytes, /*bound_bytes=*/800 * kFrameBytes);
  Checkpointer::attach(checkpointer, conn);

  write_commits(conn, 300);  // about 3000 pages, several times the bound
  EXPECT_LE(std::filesystem::file_size(path + "-wal"), 800u * kFrameBytes);
  EXPECT_EQ(row_count(conn), 3000);
}

TEST(Checkpointer, FileStoresCloseCleanlyWhileTheThreadWorks) {
  TempDir dir;
  for (int round = 0; round < 3; ++round) {
    auto store = open_file(dir.file("s.db"));
    ASSERT_TRUE(store.ok());
    ASSERT_NE(store->pool->checkpointer, nullptr);
    auto conn = checkout_connection(*store);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec("CREATE TABLE IF NOT EXISTS t (pad BLOB)").ok());
    // Past the wake mark, so the thread is busy when the store goes away.
    write_commits(**conn, static_cast<int>(kCheckpointWakeBytes / (10 * kFrameBytes)) + 50);
  }
  auto store = open_file(dir.file("s.db"));
  ASSERT_TRUE(store.ok());
  auto conn = checkout_connection(*store);
  ASSERT_TRUE(conn.ok());
  auto check = (*conn)->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE((*check)->step().ok());
  EXPECT_EQ((*check)->text_view_at(0), "ok");
}

TEST(Checkpointer, InMemoryStoresHaveNone) {
  auto store = open_in_memory();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->pool->checkpointer, nullptr);
}

}  // namespace
}  // namespace tarnwick::store

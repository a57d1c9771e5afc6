// Commits written through the batching VFS are whole and visible to readers that use SQLite's
// own VFS, at every moment, across checkpoints and log restarts.
#include "core/store/wal_vfs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;

// A plain handle on SQLite's default VFS, as another program would open the file.
struct PlainDb {
  explicit PlainDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~PlainDb() { sqlite3_close(db); }
  int64_t scalar(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      v = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return v;
  }
  sqlite3* db = nullptr;
};

TEST(WalVfs, IsRegisteredAndUsedForFileStores) {
  ASSERT_NE(wal_batching_vfs_name(), nullptr);
  TempDir dir;
  auto store = open_file(dir.file("v.db"));
  ASSERT_TRUE(store.ok());
  auto conn = checkout_connection(*store);
  ASSERT_TRUE(conn.ok());
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control((*conn)->handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs),
            SQLITE_OK);
  ASSERT_NE(vfs, nullptr);
  EXPECT_STREQ(vfs->zName, wal_batching_vfs_name());
}

// The checkpoint thread starts writing copied pages out through the layer's file control; a file
// the layer does not wrap says it cannot, and the thread then syncs instead.
TEST(WalVfs, StartsWritingBackTheDatabaseFileOnlyWhereItKnowsItsDescriptor) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  auto store = open_file(path);
  ASSERT_TRUE(store.ok());
  auto conn = checkout_connection(*store);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(sqlite3_file_control((*conn)->handle(), "main", kStartWritebackFileControl, nullptr),
            SQLITE_OK);
  PlainDb plain(path);
  EXPECT_EQ(sqlite3_file_control(plain.db, "main", kStartWritebackFileControl, nullptr),
            SQLITE_NOTFOUND);
  EXPECT_EQ(plain.scalar("SELECT count(*) FROM t"), 1);
}

TEST(WalVfs, ReadersOnTheDefaultVfsAlwaysSeeWholeCommits) {
  TempDir dir;
  const std::string path = dir.file("w.db");
  auto store = open_file(path);
  ASSERT_TRUE(store.ok());
  auto writer = checkout_connection(*store);
  ASSERT_TRUE(writer.ok());
  Connection& w = **writer;
  // Small checkpoints, so the log is copied back, restarted from its start and trimmed often.
  ASSERT_TRUE(w.exec("PRAGMA wal_autocheckpoint=64; PRAGMA journal_size_limit=65536;"
                     "CREATE TABLE t (k INTEGER PRIMARY KEY, pad BLOB NOT NULL);"
                     "CREATE TABLE c (n INTEGER NOT NULL); INSERT INTO c VALUES (0);")
                  .ok());

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    PlainDb plain(path);
    while (!done.load()) {
      sqlite3_exec(plain.db, "BEGIN", nullptr, nullptr, nullptr);
      const int64_t n = plain.scalar("SELECT n FROM c");
      const int64_t rows = plain.scalar("SELECT count(*) FROM t");
      const int64_t bytes = plain.scalar("SELECT total(length(pad)) FROM t");
      sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr);
      if (n < 0 || rows != n || bytes != n * 1500) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });

  constexpr int kCommits = 300;
  for (int i = 0; i < kCommits; ++i) {
    // Every 50th commit is large: several MiB of frames, more than one buffer's worth.
    const int rows = i % 50 == 49 ? 3000 : 30;
    ASSERT_TRUE(w.exec("BEGIN IMMEDIATE").ok());
    auto ins = w.prepare("INSERT INTO t (pad) VALUES (randomblob(1500))");
    ASSERT_TRUE(ins.ok());
    for (int r = 0; r < rows; ++r) {
      ASSERT_TRUE((*ins)->run().ok());
      (*ins)->reset();
    }
    auto upd = w.prepare("UPDATE c SET n = n + ?1");
    ASSERT_TRUE(upd.ok());
    (*upd)->bind(1, rows);
    ASSERT_TRUE((*upd)->run().ok());
    (*upd)->reset();
    ASSERT_TRUE(w.exec("COMMIT").ok());
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);

  PlainDb plain(path);
  EXPECT_EQ(plain.scalar("SELECT n FROM c"), plain.scalar("SELECT count(*) FROM t"));
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain.db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
}

TEST(WalVfs, ARolledBackTransactionLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  {
    auto store = open_file(path);
    ASSERT_TRUE(store.ok());
    auto conn = checkout_connection(*store);
    ASSERT_TRUE(conn.ok());
    Connection& c = **conn;
    // A small page cache makes the big transaction spill frames into the log before it ends.
    ASSERT_TRUE(c.exec("PRAGMA cache_size=10; CREATE TABLE t (pad BLOB);").ok());
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE;"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                       " WHERE i < 2000) INSERT INTO t SELECT randomblob(1000) FROM n;"
                       "ROLLBACK;")
                    .ok());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (x'01')").ok());
  }
  PlainDb plain(path);
  EXPECT_EQ(plain.scalar("SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace tarnwick::store

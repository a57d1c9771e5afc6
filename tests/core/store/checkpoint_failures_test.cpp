// Checkpoints that fail are not silent: while writes to the database file fail, the log takes
// every commit and grows; one warning names the error and the file, and one line tells when
// checkpoints succeed again.
#include "core/store/checkpoint_failures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/store/checkpointer.hpp"
#include "tests/core/store/layer_vfs.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;

constexpr int64_t kFrameBytes = 4096 + 24;

// A file layer whose writes to database files fail while g_fail is set.
std::atomic<bool> g_fail{false};
std::atomic<int> g_failed_writes{0};

int failing_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  if (g_fail.load() && (testing::open_flags_of(f) & SQLITE_OPEN_MAIN_DB) != 0) {
    ++g_failed_writes;
    return SQLITE_IOERR_WRITE;
  }
  return testing::real_of(f)->pMethods->xWrite(testing::real_of(f), data, n, off);
}

const char* failing_vfs() {
  static const char* name = [] {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m = testing::pass_through_methods();
      m.xWrite = failing_write;
      return m;
    }();
    static sqlite3_vfs layer;
    return testing::register_layer(layer, "tw-test-failing-db-writes", &methods);
  }();
  return name;
}

Result<std::unique_ptr<Connection>> open_wal(const std::string& path, const char* vfs) {
  TW_ASSIGN_OR_RETURN(Db db, Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs));
  auto conn = std::make_unique<Connection>(std::move(db));
  sqlite3_busy_timeout(conn->handle(), 5000);
  TW_TRY(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"));
  return conn;
}

void write_commits(Connection& conn, int commits) {
  for (int i = 0; i < commits; ++i) {
    ASSERT_TRUE(conn.exec("INSERT INTO t (pad) SELECT randomblob(4000) FROM "
                          "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4)")
                    .ok());
  }
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CheckpointFailures, AFailingCheckpointWarnsOnceAndItsRecoveryOnce) {
  ASSERT_NE(failing_vfs(), nullptr);
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_wal(path, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Connection& conn = **opened;
  ASSERT_TRUE(conn.exec("CREATE TABLE t (pad BLOB)").ok());
  // Only the thread writes to the database file, through the failing layer.
  auto checkpointer = std::make_shared<Checkpointer>(
      [path] { return open_wal(path, failing_vfs()); }, 50 * kFrameBytes, int64_t{1} << 40);
  Checkpointer::attach(checkpointer, conn);

  g_failed_writes = 0;
  g_fail = true;
  ::testing::internal::CaptureStderr();
  // Checkpoint after checkpoint fails: on wakes while commits come, then on the retries that
  // try to empty the log once they stop.
  for (int i = 0; i < 100 && g_failed_writes.load() < 5; ++i) {
    write_commits(conn, 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int failed = g_failed_writes.load();
  g_fail = false;
  write_commits(conn, 15);
  for (int i = 0; i < 1000 && !checkpointer->idle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool idle = checkpointer->idle();
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_GE(failed, 5);
  ASSERT_TRUE(idle);
  EXPECT_EQ(count_of(err, "checkpoint failed"), 1u) << err;
  EXPECT_EQ(count_of(err, "succeed again"), 1u) << err;
  const std::string warning = err.substr(0, err.find('\n'));
  EXPECT_NE(warning.find("disk I/O error"), std::string::npos) << warning;
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

}  // namespace
}  // namespace tarnwick::store

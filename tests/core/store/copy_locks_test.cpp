#include "core/store/copy_locks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/store/pool.hpp"

namespace tarnwick::store {
namespace {

namespace fs = std::filesystem;

// A connection of SQLite's own, which locks the file as any other process's would: its POSIX
// locks and the open-file-description locks taken here conflict even within one process.
class Conn {
 public:
  explicit Conn(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle_), SQLITE_OK);
    sqlite3_busy_timeout(handle_, 0);
  }
  ~Conn() { sqlite3_close(handle_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int exec(const std::string& sql) const {
    return sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr) & 0xff;
  }
  sqlite3* get() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

std::string head_of(const fs::path& p, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

class CopyLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-copy-locks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ / "s.db";
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Result<CopyLocks> take(int wait_ms) {
    if (fd_ < 0) fd_ = ::open(db_.c_str(), O_RDONLY | O_CLOEXEC);
    return CopyLocks::take(fd_, db_.string(), db_, wait_ms);
  }

  fs::path dir_;
  fs::path db_;
  int fd_ = -1;
};

// In rollback-journal mode a writer cannot write the database file while it is copied; readers
// read on.
TEST_F(CopyLocksTest, KeepARollbackWriterFromTheFile) {
  Conn writer(db_);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1)"),
            SQLITE_OK);
  {
    auto locks = take(1000);
    ASSERT_TRUE(locks.ok()) << locks.error().to_string();
    EXPECT_FALSE(locks->index().has_value());
    EXPECT_EQ(writer.exec("INSERT INTO t VALUES (2)"), SQLITE_BUSY);
    Conn reader(db_);
    EXPECT_EQ(reader.exec("SELECT count(*) FROM t"), SQLITE_OK);
  }
  EXPECT_EQ(writer.exec("INSERT INTO t VALUES (2)"), SQLITE_OK);
}

// In WAL mode no checkpoint writes the log into the database file while it is copied, and a
// writer appends to the log rather than starting it over from its beginning.
TEST_F(CopyLocksTest, KeepTheLogFromBeingFoldedInOrStartedOver) {
  Conn writer(db_);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                        "CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(5000))"),
            SQLITE_OK);
  // Everything folded in: the next commit would start the log over.
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr),
            SQLITE_OK);
  const fs::path log = db_.string() + "-wal";
  const std::string header = head_of(log, 32);
  const auto log_size = fs::file_size(log);
  {
    auto locks = take(1000);
    ASSERT_TRUE(locks.ok()) << locks.error().to_string();
    EXPECT_EQ(locks->index(), file_id_at(db_.string() + "-shm"));
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                        nullptr),
              SQLITE_BUSY);
    ASSERT_EQ(writer.exec("INSERT INTO t VALUES (randomblob(5000))"), SQLITE_OK);
    EXPECT_EQ(head_of(log, 32), header);
    EXPECT_GT(fs::file_size(log), log_size);
  }
  // Let go, the same steps start the log over: a new header.
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr),
            SQLITE_OK);
  ASSERT_EQ(writer.exec("INSERT INTO t VALUES (randomblob(5000))"), SQLITE_OK);
  EXPECT_NE(head_of(log, 32), header);
}

// A writer that holds the file is waited for up to the time given, then the file is said to be
// locked; one that lets go meanwhile is waited out.
TEST_F(CopyLocksTest, WaitForAWriterThenSayTheFileIsLocked) {
  Conn writer(db_);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x)"), SQLITE_OK);
  ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto refused = take(100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kBusy);
  EXPECT_EQ(refused.error().to_string(),
            "cannot read " + db_.string() + ": it is locked by another process");

  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(writer.exec("COMMIT"), SQLITE_OK);
  });
  auto waited = take(5000);
  commit.join();
  EXPECT_TRUE(waited.ok()) << waited.error().to_string();
}

}  // namespace
}  // namespace tarnwick::store

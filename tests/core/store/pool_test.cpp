/*
 * Tests for the store's connection pool and for open_file. Reads through the fixture check out a
 * connection, and each check-out first writes the buffered access bumps and audit rows.
 * write_audit_row buffers its row instead of waiting when another connection holds the write lock.
 * The tests also cover: check-in rolling back an open transaction; the idle list's cap; in-memory
 * databases and per-type companions that live exactly as long as the pool; and open_file's
 * handling of newer schemas, literal paths, page sizes and failed opens, including a simulated
 * full disk, all without altering the user's files. LockHolder supplies the held lock.
 */
#include "core/store/pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/util/clock.hpp"
#include "tests/core/store/layer_vfs.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;
using testing::TempDir;

class PoolTest : public StoreTest {
 protected:
  // Two chunks and edges 1..n between them.
  void add_edges(int n) {
    // On a fresh table the edges get ids 1..n, and the tests name edges by those ids.
    exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'dec', 1), ('o1', 'out', 1)");
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
           "VALUES ('d1', 'o1', 'caused', 1, 1)");
    }
  }
  size_t idle_count() {
    std::lock_guard lock(store().pool->mu);
    return store().pool->idle.size();
  }
};

TEST_F(PoolTest, AccessBumpsAreBufferedAsASetAndFlushedAtCheckout) {
  add_edges(5);
  // Fixes the clock so the flushed last_accessed_at can be compared against 1'700'000'000.
  clock::ScopedFakeClock fake(1'700'000'000);
  const int64_t first[] = {1, 2};
  const int64_t second[] = {2, 5};
  // Id 2 is noted twice but is buffered once. The flush therefore bumps 1, 2 and 5 by one each,
  // giving the sum of 3 checked below.
  store().note_access(first);
  store().note_access(second);
  { auto conn = checkout_connection(store()); ASSERT_TRUE(conn.ok()); }
  EXPECT_TRUE(store().access_buffer->ids.empty());
  EXPECT_EQ(text("SELECT group_concat(id || ':' || access_count, ' ') FROM causal_edges"),
            "1:1 2:1 3:0 4:0 5:1");
  // Every bump of one flush gets the same timestamp.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT last_accessed_at) FROM causal_edges "
                   "WHERE access_count > 0"),
            1);
  EXPECT_EQ(scalar("SELECT MAX(last_accessed_at) FROM causal_edges"), 1'700'000'000);
  // Nothing buffered: a further check-out writes nothing.
  { auto conn = checkout_connection(store()); ASSERT_TRUE(conn.ok()); }
  EXPECT_EQ(scalar("SELECT SUM(access_count) FROM causal_edges"), 3);
}

TEST_F(PoolTest, FailedFlushStillChecksOutAndDropsTheBumps) {
  add_edges(2);
  // Every update aborts, so the flush at check-out fails.
  exec("CREATE TRIGGER no_bumps BEFORE UPDATE ON causal_edges BEGIN SELECT RAISE(ABORT, 'no'); END");
  const int64_t ids[] = {1, 2};
  store().note_access(ids);
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // The check-out still succeeds and hands back a connection with no transaction open. The failed
  // bumps are dropped, not kept for a retry.
  EXPECT_TRUE((*conn)->autocommit());
  EXPECT_TRUE(store().access_buffer->ids.empty());
  EXPECT_EQ(scalar("SELECT SUM(access_count) FROM causal_edges"), 0);
}

// Only created_at and latency_ms vary, so the rows written can be told apart and their order
// checked.
PendingAuditRow audit_row(int64_t created_at, int64_t latency_ms) {
  PendingAuditRow row;
  row.created_at = created_at;
  row.query = "q";
  row.server = "core";
  row.mode = "bm25";
  row.seeds_json = "[]";
  row.results_json = "[]";
  row.latency_ms = latency_ms;
  return row;
}

// Another connection of the same file holding the write lock until released.
class LockHolder {
 public:
  // Opens its own connection rather than checking one out, so the lock is held outside the store's
  // pool. BEGIN IMMEDIATE takes the write lock at once and keeps it until release commits.
  explicit LockHolder(ConnPool& pool) {
    auto conn = open_connection(pool);
    EXPECT_TRUE(conn.ok());
    conn_ = std::move(*conn);
    EXPECT_TRUE(conn_->exec("BEGIN IMMEDIATE").ok());
  }
  void release() { EXPECT_TRUE(conn_->exec("COMMIT").ok()); }

 private:
  std::unique_ptr<Connection> conn_;
};

TEST_F(PoolTest, AuditRowThatWouldWaitIsBufferedAndWrittenByTheNextCheckout) {
  add_edges(2);
  const int64_t noted[] = {2};
  store().note_access(noted);
  LockHolder holder(*store().pool);
  const int64_t start = clock::monotonic_ns();
  // Both calls find the lock held and return at once, leaving their rows in the buffer.
  write_audit_row(store(), audit_row(111, 7));
  write_audit_row(store(), audit_row(222, 8));
  // Waiting for the lock would have taken the whole busy timeout.
  EXPECT_LT(clock::monotonic_ns() - start, int64_t{kBusyTimeoutMs} * 1'000'000 / 2);
  {
    std::lock_guard lock(store().access_buffer->mu);
    // The pending bump also stays buffered until a check-out can write.
    EXPECT_EQ(store().access_buffer->audits.size(), 2u);
    EXPECT_EQ(store().access_buffer->ids.size(), 1u);
  }
  holder.release();
  // Any later read checks out first, so it sees both rows in call order and the bump.
  EXPECT_EQ(text("SELECT group_concat(created_at || ':' || CAST(latency_ms AS INTEGER), ' ') "
                 "FROM (SELECT * FROM recall_audit ORDER BY id)"),
            "111:7 222:8");
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 2"), 1);
  EXPECT_TRUE(store().access_buffer->audits.empty());
  // With the lock free the row is written at once, in the call.
  write_audit_row(store(), audit_row(333, 9));
  EXPECT_TRUE(store().access_buffer->audits.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit"), 3);
}

// The first commit after the checkpoint thread let the log start over syncs the log's new header.
// A recall leaves it to the next writer (whose check-out writes the rows first, as in the test
// above), up to a few rows: a process that stopped writing still writes its rows.
TEST_F(PoolTest, RecallRowsLeaveTheFirstCommitAfterALogRestartToAWriter) {
  exec("CREATE TABLE pad (b BLOB)");
  const auto& checkpointer = store().pool->checkpointer;
  ASSERT_NE(checkpointer, nullptr);
  // Commits of about 40 KiB, faster than the thread copies them, until it has restarted the log
  // (writers wait at the gate meanwhile), with no commit since.
  {
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto ins = (*conn)->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO pad SELECT randomblob(4000) FROM n");
    ASSERT_TRUE(ins.ok());
    // Bounded at 20000 commits. Before each commit it waits up to 1000 × 200 µs for the checkpoint
    // thread to stop holding writers, then rechecks whether the log has started over.
    for (int i = 0; i < 20000 && !checkpointer->log_starts_over(); ++i) {
      for (int wait = 0; wait < 1000 && checkpointer->holding(); ++wait) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (checkpointer->log_starts_over()) break;
      // Explicit begin and commit make each pass exactly one commit of ten 4000-byte blobs.
      ASSERT_TRUE((*conn)->control(Connection::Control::kBeginImmediate).ok());
      ASSERT_TRUE((*ins)->run().ok());
      (*ins)->reset();
      ASSERT_TRUE((*conn)->control(Connection::Control::kCommit).ok());
    }
  }
  ASSERT_TRUE(checkpointer->log_starts_over());

  // The lock is free, yet both rows are buffered, because the first commit after a log restart is
  // left to a writer.
  write_audit_row(store(), audit_row(111, 1));
  write_audit_row(store(), audit_row(222, 2));
  {
    std::lock_guard lock(store().access_buffer->mu);
    EXPECT_EQ(store().access_buffer->audits.size(), 2u);
    // Rows piling up to the limit: the next recall writes them itself.
    while (store().access_buffer->audits.size() + 1 < kAuditRowsLeftForWriters) {
      store().access_buffer->audits.push_back(audit_row(333, 3));
    }
  }
  EXPECT_TRUE(checkpointer->log_starts_over());
  write_audit_row(store(), audit_row(444, 4));
  EXPECT_TRUE(store().access_buffer->audits.empty());
  // That recall's commit was the first after the restart, so the log no longer counts as starting
  // over.
  EXPECT_FALSE(checkpointer->log_starts_over());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit"),
            static_cast<int64_t>(kAuditRowsLeftForWriters));
}

TEST_F(PoolTest, BufferedAuditRowsSurviveTheStoreClosing) {
  add_edges(1);
  const int64_t noted[] = {1};
  {
    // While the lock is held, both the bump and the audit row stay buffered, and nothing checks
    // out after the release.
    LockHolder holder(*store().pool);
    store().note_access(noted);
    write_audit_row(store(), audit_row(444, 3));
    holder.release();
  }
  ASSERT_EQ(store().access_buffer->audits.size(), 1u);
  // After reopening, the row and the bump are in the file, so closing the store did not lose the
  // buffered writes.
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit WHERE created_at = 444 AND latency_ms = 3"),
            1);
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 1"), 1);
}

TEST_F(PoolTest, RefusedAuditRowIsReportedAndKeepsTheAccessBumps) {
  add_edges(1);
  // Static, so the captureless reporter lambda can count into it. It is reset because a static
  // keeps its value across runs of the test.
  static int reported = 0;
  reported = 0;
  set_audit_failure_reporter([](const Error&) { ++reported; });
  exec("CREATE TRIGGER no_audit BEFORE INSERT ON recall_audit BEGIN SELECT RAISE(ABORT, 'no'); "
       "END");
  const int64_t noted[] = {1};
  store().note_access(noted);
  write_audit_row(store(), audit_row(555, 1));
  // The refused row is reported once and then dropped, not buffered again.
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(store().access_buffer->audits.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit"), 0);
  // The bump is still written, so a refused audit row does not take the bumps down with it.
  EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 1"), 1);
  // Clears the reporter so later tests do not count into this one.
  set_audit_failure_reporter(nullptr);
}

TEST_F(PoolTest, OneRefusedBumpDropsEveryBumpButNotTheAuditRow) {
  add_edges(3);
  exec("CREATE TRIGGER no_bump_2 BEFORE UPDATE ON causal_edges WHEN OLD.id = 2 BEGIN "
       "SELECT RAISE(ABORT, 'no'); END");
  const int64_t noted[] = {1, 2, 3};
  store().note_access(noted);
  write_audit_row(store(), audit_row(666, 1));
  // Refusing only edge 2 leaves all three counts at 0: the bumps are written together and fail
  // together. The audit row is still written.
  EXPECT_EQ(scalar("SELECT SUM(access_count) FROM causal_edges"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recall_audit WHERE created_at = 666"), 1);
  EXPECT_TRUE(store().access_buffer->ids.empty());
}

TEST_F(PoolTest, CheckinRollsBackAnOpenTransaction) {
  {
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    // The transaction is still open when the PooledConn goes out of scope and is checked in.
    ASSERT_TRUE((*conn)->exec("BEGIN").ok());
    ASSERT_TRUE((*conn)->exec("INSERT INTO chunks (id, text, created_at) VALUES ('x', 'x', 1)").ok());
  }
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // The next check-out gets a connection with no open transaction, and the insert is gone.
  EXPECT_TRUE((*conn)->autocommit());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(PoolTest, IdleListIsCapped) {
  struct Case {
    const char* name;
    bool in_memory;
    size_t cap;
  };
  // Cap is 8 idle connections for a file store and 4 for an in-memory one.
  for (const Case& c : {Case{"file", false, 8}, Case{"memory", true, 4}}) {
    SCOPED_TRACE(c.name);
    auto opened = c.in_memory ? open_in_memory() : open_file(dir_.file("cap.db"));
    ASSERT_TRUE(opened.ok());
    {
      std::vector<PooledConn> held;
      // Holding cap + 1 connections at once forces one more than the cap to exist. All of them are
      // returned when held is destroyed.
      for (size_t i = 0; i < c.cap + 1; ++i) {
        auto conn = checkout_connection(*opened);
        ASSERT_TRUE(conn.ok());
        held.push_back(std::move(*conn));
      }
    }
    std::lock_guard lock(opened->pool->mu);
    EXPECT_EQ(opened->pool->idle.size(), c.cap);
  }
}

TEST(InMemoryStore, ConnectionsShareOneDatabaseThatDiesWithThePool) {
  std::string uri;
  {
    auto store = open_in_memory();
    ASSERT_TRUE(store.ok());
    // Keeps the pool's shared-memory URI to reopen it after the pool is gone.
    uri = store->pool->memdb_uri;
    auto a = checkout_connection(*store);
    auto b = checkout_connection(*store);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE((*a)->exec("INSERT INTO chunks (id, text, created_at) VALUES ('c1', 't', 1)").ok());
    // Connection b sees a's insert, so both connections share one database.
    auto s = (*b)->prepare("SELECT COUNT(*) FROM chunks");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(*(*s)->step());
    EXPECT_EQ((*s)->int64_at(0), 1);
  }
  // Once the pool is gone its database is gone too.
  auto db = Db::open(uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  ASSERT_TRUE(db.ok());
  Connection conn(std::move(*db));
  auto s = conn.prepare("SELECT COUNT(*) FROM sqlite_master");
  ASSERT_TRUE(*(*s)->step());
  EXPECT_EQ((*s)->int64_at(0), 0);
}

// Per-store caches hang off the pool: one per type, shared by every handle, gone with the last one.
TEST(InMemoryStore, CompanionsAreSharedAndFreedWithThePool) {
  // A local type used as the companion's key.
  struct Probe {};
  std::weak_ptr<Probe> weak;
  {
    auto opened = open_in_memory();
    ASSERT_TRUE(opened.ok());
    CausalStore copy = *opened;
    auto a = opened->pool->companion<Probe>([] { return std::make_shared<Probe>(); });
    // The copy shares the pool, so this factory must not run and the earlier object comes back.
    auto b = copy.pool->companion<Probe>([]() -> std::shared_ptr<Probe> {
      ADD_FAILURE() << "made twice";
      return nullptr;
    });
    EXPECT_EQ(a, b);
    weak = a;
  }
  // Once both store copies are destroyed, the companion is freed with the pool.
  EXPECT_TRUE(weak.expired());
}

TEST_F(PoolTest, ForeignKeysAreEnforced) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  auto st = (*conn)->exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
      "VALUES ('nope', 'nope', 'caused', 1, 1)");
  ASSERT_FALSE(st.ok());
  // Neither chunk exists, so the insert fails, which shows foreign key enforcement is on.
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
}

std::string slurp(const std::string& path) {
  // Reads the file's raw bytes so a test can check that a failed open changed nothing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenFile, NewerSchemaIsRefusedAndTheFileLeftUntouched) {
  TempDir dir;
  std::string path = dir.file("newer.db");
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    Connection conn(std::move(*db));
    // user_version 20 is one above the supported 19.
    ASSERT_TRUE(conn.exec("CREATE TABLE future (x); PRAGMA user_version = 20;").ok());
  }
  std::string before = slurp(path);
  auto opened = open_file(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), path + ": DB schema version 20 is newer than supported 19");
  // Refused before any write: the bytes are identical and no -wal file was made.
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST(OpenFile, PathsAreFileNamesNeverUris) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The working directory is switched so relative names land in the temp dir. It is restored
  // before any assert can return early.
  std::filesystem::current_path(dir.path());
  auto a = open_file("file:plain.db?mode=ro");
  auto b = open_file(":memory:");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  // Both names were created as literal files, not read as a URI or an in-memory database.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:plain.db?mode=ro"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ":memory:"));

  auto empty = open_file("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "database path is empty");
}

int64_t page_size_of(const CausalStore& store) {
  auto conn = checkout_connection(store);
  EXPECT_TRUE(conn.ok());
  auto stmt = (*conn)->prepare("PRAGMA page_size");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE((*stmt)->step().ok());
  return (*stmt)->int64_at(0);
}

TEST(OpenFile, NewFilesGetSmallPagesAndOlderFilesKeepTheirs) {
  TempDir dir;
  {
    auto fresh = open_file(dir.file("new.db"));
    ASSERT_TRUE(fresh.ok());
    // A new file gets 2048-byte pages.
    EXPECT_EQ(page_size_of(*fresh), 2048);
  }
  // A file made with SQLite's default pages, holding data: opened, migrated and kept as it is.
  std::string path = dir.file("old.db");
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    Connection conn(std::move(*db));
    ASSERT_TRUE(conn.exec("PRAGMA page_size=4096; CREATE TABLE keep (x);"
                          "INSERT INTO keep VALUES (42);")
                    .ok());
  }
  auto old = open_file(path);
  ASSERT_TRUE(old.ok()) << old.error().to_string();
  // An existing file with 4096-byte pages keeps them through migration, along with its data.
  EXPECT_EQ(page_size_of(*old), 4096);
  auto conn = checkout_connection(*old);
  ASSERT_TRUE(conn.ok());
  auto stmt = (*conn)->prepare("SELECT x FROM keep");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*(*stmt)->step());
  EXPECT_EQ((*stmt)->int64_at(0), 42);
}

TEST(OpenFile, ErrorsNameTheFile) {
  TempDir dir;
  const std::string junk = dir.file("junk.db");
  // 4096 bytes that are not an SQLite header.
  std::ofstream(junk) << std::string(4096, 'x');
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {dir.file("no/such/folder/x.db"), "unable to open database file"},
      {junk, "file is not a database"},
      {dir.path().string(), "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_file(c.path);
    ASSERT_FALSE(opened.ok());
    // Each message is the path, then ": ", then SQLite's text.
    EXPECT_EQ(opened.error().message(), c.path + ": " + c.text);
  }
  // A failed open leaves the junk file untouched.
  EXPECT_EQ(slurp(junk), std::string(4096, 'x'));
}

// A file layer whose shared-memory index cannot grow, as on a full disk: SQLite reports that as
// an I/O error, the system's error being ENOSPC.
namespace full_disk {

// Refuses every shared-memory mapping, so the WAL index can never be set up.
int shm_map(sqlite3_file* /*f*/, int /*page*/, int /*size*/, int /*extend*/,
            void volatile** out) {
  *out = nullptr;
  return SQLITE_IOERR_SHMSIZE;
}

// Reported as the system error, which lets the store name the failure as a full disk.
int last_error(sqlite3_vfs* /*vfs*/, int /*n*/, char* /*out*/) { return ENOSPC; }

sqlite3_vfs* vfs() {
  // Registered once per process. Yields nullptr if registration failed, which makes Scope
  // inactive.
  static sqlite3_vfs* registered = [] {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m = testing::pass_through_methods();
      m.xShmMap = shm_map;
      return m;
    }();
    static sqlite3_vfs layer;
    if (testing::register_layer(layer, "tw-test-full-disk", &methods) == nullptr) {
      return static_cast<sqlite3_vfs*>(nullptr);
    }
    layer.xGetLastError = last_error;
    return &layer;
  }();
  return registered;
}

// While it lives, stores open through the full-disk layer (it is the default file layer, and
// the layers of ours that would wrap it are off).
class Scope {
 public:
  Scope() {
    // Turns off the batching layer and the checkpoint thread so stores open straight through this
    // layer.
    set_below_sqlite({.batching_vfs = false, .page_cache = true, .checkpoint_thread = false});
    // The second argument 1 makes the layer the default for later opens.
    active_ = vfs() != nullptr && sqlite3_vfs_register(vfs(), 1) == SQLITE_OK;
  }
  ~Scope() {
    (void)sqlite3_vfs_register(sqlite3_vfs_find("unix"), 1);
    set_below_sqlite({});
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace full_disk

// A store that cannot be opened for want of space says so, and leaves no file of its own
// behind; a file that was there before is the user's and stays.
TEST(OpenFile, AFullDiskIsNamedAndTheFilesTheOpenCreatedAreRemoved) {
  TempDir dir;
  const std::string fresh = dir.file("fresh.db");
  const std::string users = dir.file("users.db");
  // An empty file that exists before the open, standing in for a user's file.
  std::ofstream(users).close();
  {
    full_disk::Scope full;
    ASSERT_TRUE(full.active());
    for (const std::string& path : {fresh, users}) {
      auto opened = open_file(path);
      ASSERT_FALSE(opened.ok());
      // The pre-existing file fails with the same message as the new one.
      EXPECT_EQ(opened.error().message(), path + ": disk is full (disk I/O error)");
    }
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(fresh + suffix)) << suffix;
  }
  // Only files the failed open created are removed, so the user's file remains.
  EXPECT_TRUE(std::filesystem::exists(users));
  // Once the scope has ended, the same path opens normally.
  auto later = open_file(fresh);
  EXPECT_TRUE(later.ok()) << later.error().to_string();
}

}  // namespace
}  // namespace tarnwick::store

// Failed writes and syncs of the write-ahead log, injected one at a time beneath the batching VFS
// at every position a run of commits, spilling transactions and checkpoints reaches: a commit
// either succeeds and is there after a reopen, or fails with an error and leaves nothing half
// written; the file always passes its integrity check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/store/wal_vfs.hpp"
#include "tests/core/store/layer_vfs.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;

enum class Fault { kNone, kWriteFails, kShortWriteDiskFull, kSyncFails };

// The injection plan, shared by every connection of a run (the checkpointing one included).
std::atomic<Fault> g_fault{Fault::kNone};
std::atomic<int> g_fail_at{0};
std::atomic<int> g_writes{0};
std::atomic<int> g_syncs{0};

constexpr int kPageSize = 512;

int f_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  sqlite3_file* real = testing::real_of(f);
  if ((testing::open_flags_of(f) & SQLITE_OPEN_WAL) != 0) {
    const int nth = g_writes.fetch_add(1) + 1;
    if (nth == g_fail_at.load()) {
      if (g_fault.load() == Fault::kWriteFails) return SQLITE_IOERR_WRITE;
      if (g_fault.load() == Fault::kShortWriteDiskFull) {
        // What the platform layer reports when the disk fills in the middle of a write.
        (void)real->pMethods->xWrite(real, data, n / 2, off);
        return SQLITE_FULL;
      }
    }
  }
  return real->pMethods->xWrite(real, data, n, off);
}
int f_sync(sqlite3_file* f, int flags) {
  if ((testing::open_flags_of(f) & SQLITE_OPEN_WAL) != 0) {
    const int nth = g_syncs.fetch_add(1) + 1;
    if (g_fault.load() == Fault::kSyncFails && nth == g_fail_at.load()) return SQLITE_IOERR_FSYNC;
  }
  return testing::real_of(f)->pMethods->xSync(testing::real_of(f), flags);
}

// The faulty layer over the platform's, and the batching layer over the faulty one.
const char* batching_over_faults() {
  static const char* name = [] {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m = testing::pass_through_methods();
      m.xWrite = f_write;
      m.xSync = f_sync;
      return m;
    }();
    static sqlite3_vfs faulty;
    if (testing::register_layer(faulty, "tw-test-faults", &methods) == nullptr) {
      return static_cast<const char*>(nullptr);
    }
    return register_wal_batching_vfs_over(&faulty, "tw-test-batching-over-faults");
  }();
  return name;
}

struct Step {
  enum Kind { kCommit, kPassiveCheckpoint, kTruncateCheckpoint } kind;
  int rows = 0;  // rows of the commit
  int bytes = 0;
};

// Small commits, two transactions far larger than the page cache (their pages spill into the log
// before they commit; the second crosses into a new page of the log's shared index while its
// spilled pages are still gathered), and checkpoints by a second connection.
const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      {Step::kCommit, 5, 100},    {Step::kCommit, 5, 100},    {Step::kCommit, 5, 100},
      {Step::kCommit, 2800, 400}, {Step::kCommit, 5, 100},    {Step::kCommit, 1500, 400},
      {Step::kPassiveCheckpoint}, {Step::kCommit, 5, 100},    {Step::kTruncateCheckpoint},
      {Step::kCommit, 5, 100},    {Step::kCommit, 5, 100},
  };
  return steps;
}

Result<std::unique_ptr<Connection>> open_on(const std::string& path, const char* vfs) {
  TW_ASSIGN_OR_RETURN(Db db, Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs));
  auto conn = std::make_unique<Connection>(std::move(db));
  sqlite3_busy_timeout(conn->handle(), 5000);
  TW_TRY(conn->exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL;"
                                "PRAGMA synchronous=NORMAL; PRAGMA cache_size=100;"
                                "PRAGMA wal_autocheckpoint=0",
                                kPageSize)));
  return conn;
}

Status run_commit(Connection& conn, int txn, const Step& step) {
  TW_TRY(conn.exec("BEGIN IMMEDIATE"));
  TW_ASSIGN_OR_RETURN(auto ins,
                      conn.prepare("INSERT INTO t (txn, pad) VALUES (?1, randomblob(?2))"));
  for (int r = 0; r < step.rows; ++r) {
    ins->bind(1, txn).bind(2, step.bytes);
    TW_TRY(ins->run());
    ins->reset();
  }
  return conn.exec("COMMIT");
}

struct Outcome {
  std::vector<bool> acknowledged;  // per step: a commit that reported success
  int failures = 0;
  bool fault_fired = false;       // the planned fault came within the steps
  bool resumed = false;           // a commit after the steps, without faults, succeeded
};

// One run of the workload on a new file with the given fault planned.
constexpr int kResumeTxn = 1000;
constexpr Step kResumeStep = {Step::kCommit, 5, 100};

Outcome run_workload(const std::string& path, Fault fault, int fail_at) {
  Outcome out;
  g_fault = Fault::kNone;
  auto writer = open_on(path, batching_over_faults());
  auto checkpointer = open_on(path, batching_over_faults());
  EXPECT_TRUE(writer.ok() && checkpointer.ok());
  if (!writer.ok() || !checkpointer.ok()) return out;
  EXPECT_TRUE((*writer)->exec("CREATE TABLE t (txn INTEGER NOT NULL, pad BLOB)").ok());
  g_writes = 0;
  g_syncs = 0;
  g_fail_at = fail_at;
  g_fault = fault;
  const auto& steps = workload();
  for (size_t i = 0; i < steps.size(); ++i) {
    bool ok = true;
    if (steps[i].kind == Step::kCommit) {
      ok = run_commit(**writer, static_cast<int>(i), steps[i]).ok();
      if (!(*writer)->autocommit()) (void)(*writer)->exec("ROLLBACK");
    } else {
      const int mode = steps[i].kind == Step::kPassiveCheckpoint ? SQLITE_CHECKPOINT_PASSIVE
                                                                 : SQLITE_CHECKPOINT_TRUNCATE;
      ok = sqlite3_wal_checkpoint_v2((*checkpointer)->handle(), nullptr, mode, nullptr,
                                     nullptr) == SQLITE_OK;
    }
    out.acknowledged.push_back(ok && steps[i].kind == Step::kCommit);
    if (!ok) ++out.failures;
  }
  const int reached = fault == Fault::kSyncFails ? g_syncs.load() : g_writes.load();
  out.fault_fired = fault != Fault::kNone && fail_at <= reached;
  g_fault = Fault::kNone;
  // One fault fails what it hit, not what comes after.
  out.resumed = run_commit(**writer, kResumeTxn, kResumeStep).ok();
  writer->reset();
  checkpointer->reset();
  g_fault = Fault::kNone;
  return out;
}

// Reopened through the platform's own layer: the file is sound, every acknowledged commit is
// there in full and every other one is there in full or not at all.
void expect_sound(const std::string& path, const Outcome& out, const std::string& what) {
  SCOPED_TRACE(what);
  auto opened = Db::open(path, SQLITE_OPEN_READWRITE, "unix");
  ASSERT_TRUE(opened.ok());
  Connection conn(std::move(*opened));
  auto check = conn.prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text_view_at(0), "ok");
  auto count = conn.prepare_uncached("SELECT count(*) FROM t WHERE txn = ?1");
  ASSERT_TRUE(count.ok());
  const auto& steps = workload();
  for (size_t i = 0; i < out.acknowledged.size(); ++i) {
    if (steps[i].kind != Step::kCommit) continue;
    count->bind(1, static_cast<int64_t>(i));
    ASSERT_TRUE(*count->step());
    const int64_t rows = count->int64_at(0);
    count->reset();
    if (out.acknowledged[i]) {
      EXPECT_EQ(rows, steps[i].rows) << "acknowledged commit " << i << " lost rows";
    } else {
      EXPECT_TRUE(rows == 0 || rows == steps[i].rows) << "commit " << i << " half there: " << rows;
    }
  }
  count->bind(1, kResumeTxn);
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->int64_at(0), out.resumed ? kResumeStep.rows : 0);
}

void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

TEST(LogFaults, EveryFailedWriteOrSyncFailsItsCommitAndLeavesTheFileSound) {
  ASSERT_NE(batching_over_faults(), nullptr);
  TempDir dir;
  // A run without faults counts the log's writes and syncs.
  const Outcome clean = run_workload(dir.file("clean.db"), Fault::kNone, 0);
  EXPECT_EQ(clean.failures, 0);
  EXPECT_TRUE(clean.resumed);
  expect_sound(dir.file("clean.db"), clean, "no fault");
  const int writes = g_writes.load();
  const int syncs = g_syncs.load();
  ASSERT_GT(writes, 20);
  ASSERT_GE(syncs, 2);

  int run = 0;
  const auto sweep = [&](Fault fault, int last) {
    for (int n = 1; n <= last; ++n) {
      const std::string path = dir.file("f" + std::to_string(++run) + ".db");
      const Outcome out = run_workload(path, fault, n);
      const std::string what =
          "fault " + std::to_string(static_cast<int>(fault)) + " at " + std::to_string(n);
      expect_sound(path, out, what);
      if (out.fault_fired) {
        EXPECT_GE(out.failures, 1) << what << " went unnoticed";
      }
      EXPECT_TRUE(out.resumed) << what;
      remove_db(path);
    }
  };
  sweep(Fault::kWriteFails, writes);
  sweep(Fault::kShortWriteDiskFull, writes);
  sweep(Fault::kSyncFails, syncs);
}

// SQLite gives a barrier on the shared index no way to report an error. When the log's gathered
// pages fail to go out there, the open transaction must still fail rather than commit without
// them.
TEST(LogFaults, AFailureWhereNoErrorCanBeReportedStillFailsTheTransaction) {
  ASSERT_NE(batching_over_faults(), nullptr);
  TempDir dir;
  const std::string path = dir.file("barrier.db");
  auto opened = open_on(path, batching_over_faults());
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  ASSERT_TRUE(conn.exec("CREATE TABLE t (txn INTEGER NOT NULL, pad BLOB)").ok());
  sqlite3_file* db_file = nullptr;
  ASSERT_EQ(sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &db_file),
            SQLITE_OK);

  ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE").ok());
  std::optional<CachedStatement> ins;
  if (auto prepared = conn.prepare("INSERT INTO t (txn, pad) VALUES (1, randomblob(400))");
      prepared.ok()) {
    ins.emplace(std::move(*prepared));
  }
  ASSERT_TRUE(ins.has_value());
  // Rows until the page cache spills and pages wait in the gathering buffer; then a barrier
  // whose write of them fails.
  bool failed_under_barrier = false;
  for (int r = 0; r < 3000 && !failed_under_barrier; ++r) {
    ASSERT_TRUE((*ins)->run().ok());
    (*ins)->reset();
    const int before = g_writes.load();
    g_fail_at = before + 1;
    g_fault = Fault::kWriteFails;
    db_file->pMethods->xShmBarrier(db_file);
    g_fault = Fault::kNone;
    failed_under_barrier = g_writes.load() > before;
  }
  ins.reset();
  ASSERT_TRUE(failed_under_barrier);
  // Whatever the transaction does next with the log fails; so does its commit.
  EXPECT_FALSE(conn.exec("INSERT INTO t (txn, pad) VALUES (1, randomblob(400)); COMMIT").ok() &&
               conn.autocommit());
  if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
  // The transaction is over: the next one writes normally.
  EXPECT_TRUE(run_commit(conn, 2, kResumeStep).ok());
  opened->reset();

  auto plain = Db::open(path, SQLITE_OPEN_READWRITE, "unix");
  ASSERT_TRUE(plain.ok());
  Connection check(std::move(*plain));
  auto integrity = check.prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(*integrity->step());
  EXPECT_EQ(integrity->text_view_at(0), "ok");
  auto rows = check.prepare_uncached("SELECT count(*) FROM t WHERE txn = 1");
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->int64_at(0), 0);
  auto resumed = check.prepare_uncached("SELECT count(*) FROM t WHERE txn = 2");
  ASSERT_TRUE(*resumed->step());
  EXPECT_EQ(resumed->int64_at(0), kResumeStep.rows);
}

}  // namespace
}  // namespace tarnwick::store

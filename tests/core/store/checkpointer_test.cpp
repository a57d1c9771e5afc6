// The background checkpointer: it copies the log into the database while writers go on, the log
// starts over instead of growing without end, and a store closes cleanly with a checkpoint under
// way.
#include "core/store/checkpointer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "tests/core/store/layer_vfs.hpp"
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

// A plain connection to `path` with the table `write_commits` fills.
Result<std::unique_ptr<Connection>> open_with_table(const std::string& path) {
  TW_ASSIGN_OR_RETURN(auto conn, open_plain(path));
  TW_TRY(conn->exec("CREATE TABLE t (pad BLOB)"));
  return conn;
}

// A checkpointer whose thread has a plain connection of its own to `path`, attached to `conn`.
std::shared_ptr<Checkpointer> attach_thread(Connection& conn, const std::string& path,
                                            int64_t wake_frames, int64_t bound_bytes) {
  auto checkpointer = std::make_shared<Checkpointer>([path] { return open_plain(path); },
                                                     wake_frames * kFrameBytes, bound_bytes);
  Checkpointer::attach(checkpointer, conn);
  return checkpointer;
}

// Writes `commits` transactions of about ten pages each, each begun as the store's own writes
// are (so that the checkpointer can hold it back at its beginning).
void write_commits(Connection& conn, int commits) {
  auto ins = conn.prepare("INSERT INTO t (pad) VALUES (randomblob(4000))");
  ASSERT_TRUE(ins.ok());
  for (int i = 0; i < commits; ++i) {
    ASSERT_TRUE(conn.control(Connection::Control::kBeginImmediate).ok());
    for (int r = 0; r < 10; ++r) {
      ASSERT_TRUE((*ins)->run().ok());
      (*ins)->reset();
    }
    ASSERT_TRUE(conn.control(Connection::Control::kCommit).ok());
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
  auto opened = open_with_table(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  // No inline checkpoints: only the thread writes to the database file.
  auto checkpointer =
      attach_thread(conn, path, /*wake_frames=*/100, /*bound_bytes=*/int64_t{1} << 40);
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

// Idle means nothing left to do, the log emptied once commits stopped included: benchmarks wait
// for it so that a timed call does not pay for the previous one's log.
TEST(Checkpointer, IdleOnlyOnceTheLogLeftBehindIsEmptied) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_with_table(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  auto checkpointer =
      attach_thread(conn, path, /*wake_frames=*/100, /*bound_bytes=*/int64_t{1} << 40);
  EXPECT_TRUE(checkpointer->idle());  // never woken

  write_commits(conn, 30);  // about 300 pages: the thread copies them and empties the log later
  for (int i = 0; i < 500 && !checkpointer->idle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(checkpointer->idle());
  EXPECT_GT(checkpointer->runs(), 0u);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_EQ(row_count(conn), 300);
}

TEST(Checkpointer, CommitsPastTheInlineMarkLetTheLogStartOver) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_with_table(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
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

// A reader that keeps its snapshot keeps the log: no restart can succeed meanwhile. The thread
// must find that out after a try or two instead of holding writers back at every commit, and
// let the log start over again once the reader has gone.
TEST(Checkpointer, AReaderThatKeepsTheLogHoldsNoWriterBack) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_with_table(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  auto checkpointer =
      attach_thread(conn, path, /*wake_frames=*/100, /*bound_bytes=*/800 * kFrameBytes);
  write_commits(conn, 20);

  auto reader = open_plain(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->exec("BEGIN").ok());
  EXPECT_EQ(row_count(**reader), 200);
  write_commits(conn, 300);  // about 3000 pages, several times the bound
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 800u * kFrameBytes);
  EXPECT_LE(checkpointer->failed_restarts(), 4u);
  ASSERT_TRUE((*reader)->exec("COMMIT").ok());

  const uint64_t restarts = checkpointer->restarts();
  int64_t rows = 3200;
  for (int i = 0; i < 200 && checkpointer->restarts() == restarts; ++i) {
    write_commits(conn, 5);
    rows += 50;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(checkpointer->restarts(), restarts);
  EXPECT_EQ(row_count(conn), rows);
}

// Commits too small to wake the thread still keep the log in use: it is cut back only once none
// came for a while. Cutting it back under a working process makes each of its connections drop
// its memory map of the file and the next commit sync a fresh log header.
TEST(Checkpointer, TheLogIsCutBackOnlyOnceCommitsStop) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_with_table(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  auto checkpointer =
      attach_thread(conn, path, /*wake_frames=*/200, /*bound_bytes=*/int64_t{1} << 40);
  write_commits(conn, 25);  // past the wake mark: one copy
  for (int i = 0; i < 500 && checkpointer->runs() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(checkpointer->runs(), 1u);

  // Small commits for four idle periods, well under the wake mark in all.
  auto ins = conn.prepare("INSERT INTO t (pad) VALUES (x'00')");
  ASSERT_TRUE(ins.ok());
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  std::chrono::steady_clock::duration longest_gap{};
  while (std::chrono::steady_clock::now() - start <
         std::chrono::milliseconds(4 * kCheckpointIdleMs)) {
    ASSERT_TRUE(conn.control(Connection::Control::kBeginImmediate).ok());
    ASSERT_TRUE((*ins)->run().ok());
    (*ins)->reset();
    ASSERT_TRUE(conn.control(Connection::Control::kCommit).ok());
    const auto now = std::chrono::steady_clock::now();
    longest_gap = std::max(longest_gap, now - last);
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCheckpointIdleMs / 10));
  }
  const uint64_t runs_while_committing = checkpointer->runs();
  if (longest_gap < std::chrono::milliseconds(kCheckpointIdleMs / 2)) {
    EXPECT_EQ(runs_while_committing, 1u);
  }

  // Once they stop, the log is emptied and cut back to nothing.
  for (int i = 0; i < 300 && (std::filesystem::file_size(path + "-wal") > 0 ||
                              checkpointer->runs() == runs_while_committing);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_GT(checkpointer->runs(), runs_while_committing);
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

// Several stores on one file in one process stand for several processes: each has its own
// connections and its own thread letting the log start over, and two threads write through each.
// While the threads restart the log under them, no write is refused and the log stays bounded.
TEST(Checkpointer, StoresWritingOneFileTogetherAreNeverRefusedWhileTheLogRestarts) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  constexpr int kStores = 4;
  constexpr int kThreadsPerStore = 2;
  std::vector<CausalStore> stores;
  for (int s = 0; s < kStores; ++s) {
    auto opened = open_file(path);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    stores.push_back(std::move(*opened));
  }
  std::mutex mu;
  std::set<int64_t> acknowledged;    // guarded by mu
  std::set<std::string> refusals;    // guarded by mu
  int refused = 0;                   // guarded by mu
  std::atomic<bool> done{false};
  std::atomic<int64_t> largest_log{0};
  std::thread sampler([&] {
    while (!done.load()) {
      struct stat st {};
      if (::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > largest_log.load()) {
        largest_log = st.st_size;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> writers;
  for (int s = 0; s < kStores; ++s) {
    for (int t = 0; t < kThreadsPerStore; ++t) {
      writers.emplace_back([&, s, t] {
        const std::string who = "writer " + std::to_string(s) + "." + std::to_string(t);
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
          auto r = record_decision_full(stores[static_cast<size_t>(s)],
                                        who + " chose plan " + std::to_string(i),
                                        who + " saw result " + std::to_string(i), "caused", 0.5,
                                        std::nullopt, "test", 1700000000 + i / 50, std::nullopt,
                                        "ctx " + std::to_string(i % 5), std::nullopt);
          std::lock_guard lock(mu);
          if (r.ok()) {
            acknowledged.insert(r->edge_id);
          } else {
            ++refused;
            refusals.insert(r.error().to_string());
          }
        }
      });
    }
  }
  for (auto& w : writers) w.join();
  done = true;
  sampler.join();
  EXPECT_EQ(refused, 0);
  for (const auto& e : refusals) ADD_FAILURE() << "refused: " << e;
  EXPECT_GT(acknowledged.size(), 200u);
  EXPECT_LE(largest_log.load(), kLogBoundBytes);
  uint64_t restarts = 0;
  for (const auto& s : stores) restarts += s.pool->checkpointer->restarts();
  EXPECT_GT(restarts, 0u);
  std::printf("%zu decisions, %llu restarts by the threads, largest log %lld bytes\n",
              acknowledged.size(), static_cast<unsigned long long>(restarts),
              static_cast<long long>(largest_log.load()));
  stores.clear();

  auto reopened = open_file(path);
  ASSERT_TRUE(reopened.ok());
  auto conn = checkout_connection(*reopened);
  ASSERT_TRUE(conn.ok());
  auto check = (*conn)->prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text_view_at(0), "ok");
  auto present = (*conn)->prepare_uncached("SELECT count(*) FROM causal_edges WHERE id = ?1");
  ASSERT_TRUE(present.ok());
  int64_t missing = 0;
  for (int64_t id : acknowledged) {
    present->bind(1, id);
    ASSERT_TRUE(*present->step());
    if (present->int64_at(0) != 1) ++missing;
    present->reset();
  }
  EXPECT_EQ(missing, 0);
}

// Two connections with a thread each stand for two processes. A's thread lets the log start over
// well past the hard mark; B then takes the new log past that mark again before A's next commit.
// That commit must ask A's thread for a restart: the mark kept from the log before must not let
// A write on without one.
TEST(Checkpointer, AProcessThatMissedTheRestartAsksForTheNextOne) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  constexpr int64_t kBoundFrames = 800;  // hard mark at 550 frames
  auto a_opened = open_with_table(path);
  ASSERT_TRUE(a_opened.ok());
  Connection& a = **a_opened;
  auto a_thread =
      attach_thread(a, path, /*wake_frames=*/100, /*bound_bytes=*/kBoundFrames * kFrameBytes);
  auto big = a.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO t (pad) SELECT randomblob(4000) FROM n");
  ASSERT_TRUE(big.ok());
  write_commits(a, 40);  // below the restart mark
  ASSERT_TRUE(a.control(Connection::Control::kBeginImmediate).ok());
  ASSERT_TRUE((*big)->run().ok());
  ASSERT_TRUE(a.control(Connection::Control::kCommit).ok());  // ~600 frames: past the hard mark
  for (int i = 0; i < 1000 && a_thread->restarts() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(a_thread->restarts(), 1u);
  // A's thread cuts the log file back to nothing once A's commits have stopped.
  for (int i = 0; i < 1000 && (!a_thread->idle() || std::filesystem::file_size(path + "-wal") > 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  auto b_opened = open_plain(path);
  ASSERT_TRUE(b_opened.ok());
  Connection& b = **b_opened;
  auto b_thread =
      attach_thread(b, path, /*wake_frames=*/100, /*bound_bytes=*/int64_t{1} << 40);
  // The new log, from its start to just past the hard mark, still short of where A's thread
  // restarted the last one.
  ASSERT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  int b_commits = 0;
  while (static_cast<int64_t>(std::filesystem::file_size(path + "-wal")) <
         (kBoundFrames / 16 * 11 + 10) * kFrameBytes) {
    write_commits(b, 1);
    ++b_commits;
  }

  write_commits(a, 1);
  for (int i = 0; i < 1000 && a_thread->restarts() == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(a_thread->restarts(), 2u);
  EXPECT_EQ(row_count(a), (40 + b_commits + 1) * 10 + 200);
}

// A layer over the platform's files whose connections, once asked to, keep the log's checkpoint
// lock a while after taking it: a checkpoint of such a connection (another process, in real use)
// then holds the log as one does whose copy and syncs take long on a slow disk.
namespace slow_checkpoint {

std::atomic<int> g_hold_ms{0};
std::atomic<bool> g_holding{false};
constexpr int kCheckpointLock = 1;  // the log index's lock slot of checkpoints

int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const int rc = testing::real_of(f)->pMethods->xShmLock(testing::real_of(f), offset, n, flags);
  if (rc == SQLITE_OK && offset == kCheckpointLock && n == 1 &&
      flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) && g_hold_ms.load() > 0) {
    g_holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_hold_ms.load()));
    g_holding = false;
  }
  return rc;
}

const char* vfs() {
  static const char* name = [] {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m = testing::pass_through_methods();
      m.xShmLock = shm_lock;
      return m;
    }();
    static sqlite3_vfs slow;
    return testing::register_layer(slow, "tw-test-slow-checkpoint", &methods);
  }();
  return name;
}

}  // namespace slow_checkpoint

// Another process's checkpoint holds the log for long (its syncs on a slow disk, say): the
// thread's restart cannot begin meanwhile. Writers of this process that the restart holds back
// must stay held until it can, not go on adding commits to a log already past its stop mark
// whenever one try has waited its time.
TEST(Checkpointer, WritersStayHeldWhileAnotherCheckpointKeepsTheRestartWaiting) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto opened = open_with_table(path);
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;
  constexpr int64_t kBoundFrames = 800;
  auto checkpointer =
      attach_thread(conn, path, /*wake_frames=*/100, /*bound_bytes=*/kBoundFrames * kFrameBytes);
  write_commits(conn, 5);
  // Let the thread settle, so that the log below holds only what comes next.
  for (int i = 0; i < 500 && !checkpointer->idle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  const char* slow = slow_checkpoint::vfs();
  ASSERT_NE(slow, nullptr);
  auto other = [&]() -> Result<std::unique_ptr<Connection>> {
    TW_ASSIGN_OR_RETURN(Db db, Db::open(path, SQLITE_OPEN_READWRITE, slow));
    auto c = std::make_unique<Connection>(std::move(db));
    TW_TRY(c->exec("PRAGMA synchronous=NORMAL"));
    return c;
  }();
  ASSERT_TRUE(other.ok());
  slow_checkpoint::g_hold_ms = 900;
  std::atomic<bool> other_done{false};
  std::thread checkpoint([&] {
    (void)sqlite3_wal_checkpoint_v2((*other)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                    nullptr, nullptr);
    other_done = true;
  });
  while (!slow_checkpoint::g_holding.load() && !other_done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(other_done.load());

  // Commits begun past the stop mark (three quarters of the bound) while the other checkpoint
  // still holds the log; no restart can have happened, so the log file's size is the log's.
  const int64_t stop_bytes = kBoundFrames * kFrameBytes / 4 * 3;
  int begun_past_stop = 0;
  int commits = 0;
  for (; commits < 200 && !other_done.load(); ++commits) {
    const bool past = static_cast<int64_t>(std::filesystem::file_size(path + "-wal")) >= stop_bytes;
    write_commits(conn, 1);
    if (past && !other_done.load()) ++begun_past_stop;
  }
  checkpoint.join();
  slow_checkpoint::g_hold_ms = 0;
  std::printf("commits begun past the stop mark while the other checkpoint held the log: %d\n",
              begun_past_stop);
  EXPECT_LE(begun_past_stop, 1);
  write_commits(conn, 5);
  EXPECT_EQ(row_count(conn), (5 + commits + 5) * 10);
}

TEST(Checkpointer, InMemoryStoresHaveNone) {
  auto store = open_in_memory();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->pool->checkpointer, nullptr);
}

}  // namespace
}  // namespace tarnwick::store

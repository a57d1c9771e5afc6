#include "cli/commands/misc/restore_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "tests/cli/commands/sleep_fixture.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// Every file in `dir` with its size, modification time and bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().filename()] =
        fmt::format("{} bytes, modified {}.{:09}: {}", st.st_size, st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, file_bytes(entry.path()));
  }
  return out;
}

// The first value `sql` answers in `db`, as text.
std::string answer(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    out = "no answer";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// Leaves `sql` uncommitted in the rollback-journal store `db`, as a writer killed in the middle
// of its transaction leaves it: with a cache of two pages its changes spill into the file, and
// the journal that undoes them lies beside it, hot.
void crash_mid_transaction(const fs::path& db, const std::string& sql) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) ::_exit(1);
    const std::string all = "PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN; " + sql;
    if (sqlite3_exec(handle, all.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
}

using RestoreSource = SleepCommand;

// A writer that died mid-transaction left its changes in the file and a hot journal beside it:
// what is restored is what SQLite reads from the source, the journal rolled back (in the copy),
// and the source's folder stays byte for byte.
TEST_F(RestoreSource, RollsAHotJournalBackInTheCopy) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"an update", "UPDATE causal_edges SET confidence = 0.123;"},
      {"a delete and a new table",
       "DELETE FROM causal_edges WHERE id % 2 = 0; CREATE TABLE extra (x);"
       " INSERT INTO extra SELECT randomblob(3000) FROM chunks;"},
  };
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir_ / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    const fs::path source = src / "crashed.db";
    make_store(source, 500);
    exec_sql(source, "PRAGMA journal_mode=DELETE");
    const std::string committed = contents(source);
    const std::string bytes_committed = file_bytes(source);
    crash_mid_transaction(source, c.sql);
    ASSERT_TRUE(fs::exists(source.string() + "-journal"));
    ASSERT_NE(file_bytes(source), bytes_committed) << "the transaction never reached the file";
    const auto before = snapshot(src);

    const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
    ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
    EXPECT_EQ(contents(db), committed);
    EXPECT_EQ(answer(db, "SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), "0");
    EXPECT_EQ(integrity(db), "ok");
    EXPECT_TRUE(snapshot(src) == before);
  }
}

// The log and journal are those beside the file a name leads to, as SQLite finds them: through a
// link, a descriptor's name, standard input. Commits that live only in the log are restored.
TEST_F(RestoreSource, FindsTheLogBesideTheFileANameLeadsTo) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  make_store(dir_ / "live.db", 20);
  leave_pages_in_log(dir_ / "live.db", dir_ / "logged.db");
  fs::create_symlink("logged.db", dir_ / "latest.db");
  const int fd = ::open((dir_ / "logged.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);

  struct Case {
    const char* name;
    fs::path typed;
  };
  const Case cases[] = {
      {"a link to it", dir_ / "latest.db"},
      {"a descriptor's name", fmt::format("/proc/self/fd/{}", fd)},
      {"standard input", "/dev/stdin"},
  };
  ASSERT_EQ(::dup2(fd, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run_sleep({"--restore", c.typed.string(), "--db", db.string()});
    ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
    EXPECT_EQ(contents(db), "2040 chunks, 20 edges, confidence 10");
    EXPECT_NE(ran.out.find(fmt::format("Restored consolidated store: {} → ", c.typed.string())),
              std::string::npos)
        << ran.out;
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(fd);
}

// Where no log can be told to be the file's own, or a file SQLite keeps beside it is not a
// regular file (SQLite would not open it either), the restore is refused naming it, and the store
// stays as it was.
TEST_F(RestoreSource, RefusesWhereTheLogCannotBeRead) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  const fs::path source = src / "s.db";
  make_store(dir_ / "live.db", 20);
  leave_pages_in_log(dir_ / "live.db", source);
  fs::copy_file(source, src / "gone.db");
  fs::copy_file(source.string() + "-wal", src / "gone.db-wal");
  const int gone = ::open((src / "gone.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(gone, 0);
  fs::remove(src / "gone.db");

  struct Case {
    const char* name;
    std::function<void()> lay;  // lays the companion down beside `source`
    fs::path typed;
    std::string message;
  };
  const std::string wal = source.string() + "-wal";
  const std::string moved_wal = (src / "moved-wal").string();
  const Case cases[] = {
      {"a descriptor of a deleted file", [] {}, fmt::format("/proc/self/fd/{}", gone),
       fmt::format("cannot read /proc/self/fd/{}: the file it leads to is not at {} (deleted), so "
                   "its log cannot be found beside it",
                   gone, (src / "gone.db").string())},
      {"a log that is a link",
       [&] {
         fs::rename(wal, moved_wal);
         fs::create_symlink(moved_wal, wal);
       },
       source, fmt::format("cannot read {}: {} is not a regular file", source.string(), wal)},
      {"a journal that is a fifo",
       [&] { ASSERT_EQ(::mkfifo((source.string() + "-journal").c_str(), 0600), 0); }, source,
       fmt::format("cannot read {}: {}-journal is not a regular file", source.string(),
                   source.string())},
      {"an index that is a folder", [&] { fs::create_directory(source.string() + "-shm"); }, source,
       fmt::format("cannot read {}: {}-shm is not a regular file", source.string(),
                   source.string())},
  };
  const std::string store_before = file_bytes(db);
  const std::set<std::string> names_before = names_in(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lay();
    const Ran ran = run_sleep({"--restore", c.typed.string(), "--db", db.string()});
    ASSERT_FALSE(ran.result.ok()) << ran.out;
    EXPECT_EQ(ran.result.error().to_string(), c.message);
    EXPECT_TRUE(file_bytes(db) == store_before);
    EXPECT_EQ(names_in(dir_), names_before);
    for (const char* suffix : {"-journal", "-shm"}) fs::remove(source.string() + suffix);
    if (fs::is_symlink(wal)) {
      fs::remove(wal);
      fs::rename(moved_wal, wal);
    }
  }
  ::close(gone);
}

// A newer store (a change in its file, another in its log only) renamed with its log over the
// source while a restore waits for the source's locks, as a backup job replaces "latest.db":
// the restore is of one file's state or the other's, never the first file with the second's log.
TEST_F(RestoreSource, ASourceReplacedWhileItIsLockedIsReadWhole) {
  const fs::path source = dir_ / "latest.db";
  make_store(source, 500);
  const fs::path next = dir_ / "next.db";
  fs::copy_file(source, next);
  leave_in_log(next,
               "UPDATE causal_edges SET confidence = 0.9 WHERE id = 1;"
               "PRAGMA wal_checkpoint(TRUNCATE);"
               "UPDATE causal_edges SET confidence = 0.8 WHERE id = 500;",
               dir_ / "new.db");
  const std::string changes =
      "SELECT group_concat(confidence, ' ') FROM causal_edges WHERE id IN (1, 500)";
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);

  ASSERT_EQ(answer(source, changes), "0.5 0.5");
  LockedByAWriter writer(source);
  ASSERT_TRUE(writer.held());
  const pid_t restore = start_sleep({"--restore", source.string(), "--db", db.string()});
  ASSERT_GT(restore, 0);
  ASSERT_TRUE(sleeps_with_open(restore, source));
  fs::rename(dir_ / "new.db-wal", source.string() + "-wal");
  fs::rename(dir_ / "new.db", source);
  writer.release();

  ASSERT_EQ(testing::wait_guarded(restore, std::chrono::seconds(60)), 0);
  EXPECT_EQ(integrity(db), "ok");
  const std::string restored = answer(db, changes);
  EXPECT_TRUE(restored == "0.5 0.5" || restored == "0.9 0.8") << restored;
}

// A name that other files keep taking while the restore waits for their locks is refused after a
// few start-overs, naming the source; the store stays as it was and nothing is left.
TEST_F(RestoreSource, ASourceReplacedOverAndOverIsRefused) {
  const fs::path base = dir_ / "base.db";
  make_store(base, 5);
  exec_sql(base, "PRAGMA journal_mode=DELETE");
  const fs::path source = dir_ / "latest.db";
  const fs::path db = dir_ / "causal.db";
  make_store(db, 20);
  const std::string before = file_bytes(db);
  constexpr int kFiles = 10;
  std::vector<std::unique_ptr<LockedByAWriter>> writers;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir_ / fmt::format("s{}.db", i);
    fs::copy_file(base, file);
    writers.push_back(std::make_unique<LockedByAWriter>(file));
    ASSERT_TRUE(writers.back()->held());
  }
  fs::rename(dir_ / "s0.db", source);
  const std::set<std::string> names = names_in(dir_);

  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t restore = start_sleep({"--restore", source.string(), "--db", db.string()}, err[1]);
  ::close(err[1]);
  ASSERT_GT(restore, 0);
  int replaced = 0;
  for (int i = 1; i < kFiles && sleeps_with_open(restore, source); ++i) {
    fs::rename(dir_ / fmt::format("s{}.db", i), source);
    writers[static_cast<size_t>(i - 1)]->release();
    ++replaced;
  }
  EXPECT_EQ(testing::wait_guarded(restore, std::chrono::seconds(60)), 1);
  std::string said(4096, '\0');
  const ssize_t got = ::read(err[0], said.data(), said.size());
  ::close(err[0]);
  said.resize(got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_EQ(said,
            fmt::format("cannot read {}: other files kept taking its name while it was read\n",
                        source.string()));
  EXPECT_LT(replaced, kFiles - 1) << "it never gave up";
  EXPECT_TRUE(file_bytes(db) == before);
  std::set<std::string> now = names_in(dir_);
  for (int i = 1; i <= replaced; ++i) now.insert(fmt::format("s{}.db", i));
  EXPECT_EQ(now, names);
}

// SQLite looks for a file's log beside the name it opens, so a log beside another name of a file
// with several links goes unread: the restore says so on standard error, naming the links, and a
// refusal of such a file as damaged names them too.
TEST_F(RestoreSource, ASourceWithSeveralLinksNamesThem) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "other");
  const fs::path real = dir_ / "real" / "s.db";
  make_store(dir_ / "live.db", 20);
  leave_pages_in_log(dir_ / "live.db", real);
  const fs::path linked = dir_ / "other" / "h.db";
  fs::create_hard_link(real, linked);
  std::string damaged = file_bytes(dir_ / "live.db");
  damaged[100] = '\0';  // the schema's page cannot be read
  const fs::path broken = dir_ / "broken.db";
  std::ofstream(broken, std::ios::binary) << damaged;
  for (const char* name : {"b1.db", "b2.db"}) fs::create_hard_link(broken, dir_ / "other" / name);

  struct Case {
    const char* name;
    fs::path source;
    std::string contents;  // restored; none when refused
    std::string said;      // on standard error, or the refusal
  };
  const Case cases[] = {
      {"commits only in the other name's log", linked, "40 chunks, 20 edges, confidence 10",
       fmt::format("warning: {} has 2 links and no log or journal beside it; commits kept in a log "
                   "beside another of its names are not restored\n",
                   linked.string())},
      {"the name its log lies beside", real, "2040 chunks, 20 edges, confidence 10", ""},
      {"a damaged file", broken, "",
       fmt::format("not a tarnwick store: {} (damaged: database disk image is malformed; the file "
                   "has 3 links, and its log may lie beside another of its names)",
                   broken.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = file_bytes(db);
    const Ran ran = run_sleep({"--restore", c.source.string(), "--db", db.string()});
    if (c.contents.empty()) {
      ASSERT_FALSE(ran.result.ok()) << ran.out;
      EXPECT_EQ(ran.result.error().to_string(), c.said);
      EXPECT_TRUE(file_bytes(db) == before);
      continue;
    }
    ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
    EXPECT_EQ(ran.err, c.said);
    EXPECT_EQ(contents(db), c.contents);
    EXPECT_NE(ran.out.find(fmt::format("Restored consolidated store: {} → {}\n", c.source.string(),
                                       db.string())),
              std::string::npos)
        << ran.out;
  }
}

// A child that records decisions into `source` until it is killed, with tarnwick's store (its
// checkpoint thread folding the log in and starting it over) or with SQLite's own automatic
// checkpoints; `committed` is the event time of its last commit.
pid_t start_writer(const fs::path& source, bool tarnwick_store, std::atomic<int64_t>* committed) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that fails early leaves no writer behind
  if (tarnwick_store) {
    auto opened = store::open_file(source.string());
    if (!opened.ok()) ::_exit(1);
    for (int64_t i = 1;; ++i) {
      auto made = store::record_decision_full(
          *opened, fmt::format("live decision {}", i), fmt::format("live outcome {}", i), "caused",
          0.5, "live", "test", i, std::nullopt, std::nullopt, std::nullopt);
      if (!made.ok()) ::_exit(2);
      committed->store(i);
    }
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open(source.c_str(), &handle) != SQLITE_OK ||
      sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=50;", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    ::_exit(1);
  }
  for (int64_t i = 1;; ++i) {
    const std::string sql = fmt::format(
        "BEGIN IMMEDIATE;"
        "INSERT INTO chunks (id, text, created_at) VALUES ('live{0}', 'live outcome {0}', 1);"
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,"
        " discovered_at) VALUES ('d1', 'live{0}', 'caused', 0.5, 'live', {0}, 1);"
        "UPDATE causal_edges SET confidence = 0.25 WHERE id = abs(random()) % 40000 + 1;"
        "COMMIT;",
        i);
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
    committed->store(i);
  }
}

// Restores taken while another process writes the source each hold one consistent state with
// every commit made before the restore began, and the writer goes on meanwhile.
TEST_F(RestoreSource, TakesOneConsistentStateWhileAnotherProcessWrites) {
  const fs::path base = dir_ / "base.db";
  make_store(base, 40000);
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* committed = new (shared) std::atomic<int64_t>(0);
  for (const bool tarnwick_store : {true, false}) {
    SCOPED_TRACE(tarnwick_store ? "tarnwick's store writes" : "SQLite writes");
    const fs::path source = dir_ / "source.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(source.string() + suffix);
    fs::copy_file(base, source);
    committed->store(0);
    const pid_t writer = start_writer(source, tarnwick_store, committed);
    ASSERT_GT(writer, 0);
    struct Stop {
      pid_t pid;
      int status = 0;
      ~Stop() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    } stop{writer};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (committed->load() < 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int64_t started_at = 0;
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const fs::path db = dir_ / fmt::format("restored-{}.db", k);
      const int64_t before = committed->load();
      if (k == 0) started_at = before;
      const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
      ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
      EXPECT_EQ(integrity(db), "ok");
      const std::string last =
          answer(db, "SELECT max(event_time) FROM causal_edges WHERE task_tag = 'live'");
      EXPECT_GE(std::stoll(last), before);
      // Every commit up to the last restored is there: none torn off in between.
      EXPECT_EQ(answer(db, "SELECT count(*) FROM causal_edges WHERE task_tag = 'live'"), last);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
    EXPECT_GT(committed->load(), started_at) << "the writer was held up";
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer failed";
  }
  ::munmap(shared, sizeof(std::atomic<int64_t>));
}

// Without room beside the target for the copy of the source, for SQLite to settle it there, or
// for the backup of the store, the error names the folder that needs the room; the store stays as
// it was and nothing is left.
TEST_F(RestoreSource, WithNoRoomBesideTheTargetNamesItsFolder) {
  const fs::path plain = dir_ / "plain.db";
  make_store(plain, 3000);
  make_store(dir_ / "live.db", 20);
  const fs::path logged = dir_ / "logged.db";
  leave_pages_in_log(dir_ / "live.db", logged);
  const auto copy_size = [](const fs::path& p) {
    std::error_code ec;
    const uintmax_t log = fs::file_size(p.string() + "-wal", ec);
    return fs::file_size(p) + (ec ? 0 : log);
  };

  const fs::path small = dir_ / "small.db";
  make_store(small, 5);

  struct Case {
    const char* name;
    fs::path source;
    int store_edges;   // of the store restored over
    size_t room;       // beyond the store
    const char* what;  // what the error says there is no room for, or its start
    // Where SQLite could not even make the index of the store to read it, it cannot tidy the
    // store's files on closing either (so any program reading it leaves them): nothing of ours.
    bool index_left = false;
  };
  const Case cases[] = {
      {"the copy does not fit", plain, 5, copy_size(plain) / 2, "a copy of {source} ("},
      {"the copy fits, folding its log in does not", logged, 5, copy_size(logged) + (48 << 10),
       "a copy of {source} ("},
      {"the copy fits, the backup of the store does not", small, 3000,
       copy_size(small) + (512 << 10), "its backup {backup}"},
      {"the copy fits, the store's index for its backup does not", small, 3000,
       copy_size(small) + (48 << 10), "its backup {backup}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path disk = dir_ / "disk";
    testing::SmallTmpfs tmpfs(disk, 8 << 20);
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << tmpfs.why_not();
    const fs::path db = disk / "causal.db";
    make_store(db, c.store_edges);
    const std::string before = file_bytes(db);
    ASSERT_TRUE(tmpfs.fill(c.room));

    const Ran ran = run_sleep({"--restore", c.source.string(), "--db", db.string()});
    ASSERT_FALSE(ran.result.ok()) << ran.out;
    const std::string message = ran.result.error().to_string();
    const std::string what =
        fmt::format(fmt::runtime(c.what), fmt::arg("source", c.source.string()),
                    fmt::arg("backup", (disk / "causal.bak.").string()));
    const std::string start =
        fmt::format("cannot restore {}: no room in {} for {}", db.string(), disk.string(), what);
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    const std::string end = ": No space left on device";
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), end.size())), end)
        << message;
    EXPECT_TRUE(file_bytes(db) == before);
    std::set<std::string> left = {"causal.db", "filler"};
    if (c.index_left) left.insert({"causal.db-wal", "causal.db-shm"});
    EXPECT_EQ(names_in(disk), left);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

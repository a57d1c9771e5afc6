#include "cli/commands/misc/sleep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "core/store/pool.hpp"
#include "tests/cli/commands/sleep_fixture.hpp"
#include "tests/support/read_only_view.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// The copy's name as the command reports it.
fs::path reported_copy(const std::string& out) {
  const std::string key = "  consolidated store: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return {};
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

// A copy that cannot be completed, whether it does not fit or its consolidation does not, leaves
// nothing under its name nor beside it, and the error names it.
TEST_F(SleepCommand, ImmutableOnAFullDiskLeavesNoCopy) {
  // How much room the compacted copy takes, measured on the ordinary disk.
  const fs::path probe = dir_ / "probe.db";
  make_store(probe, 1500);
  exec_sql(probe, fmt::format("VACUUM INTO '{}'", (dir_ / "probe-copy.db").string()));
  const size_t copy_size = fs::file_size(dir_ / "probe-copy.db");

  struct Case {
    const char* name;
    size_t room;
  };
  const Case cases[] = {
      {"the copy does not fit", copy_size / 2},
      {"the copy fits, its consolidation does not", copy_size + (96 << 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SmallTmpfs disk(dir_ / "disk", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
    const fs::path db = dir_ / "disk" / "causal.db";
    fs::copy_file(probe, db);
    const std::string before = contents(db);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(disk.fill(c.room));

    const Ran ran = run_sleep({"--immutable", "--db", db.string()});
    ASSERT_FALSE(ran.result.ok()) << ran.out;
    const std::string message = ran.result.error().to_string();
    EXPECT_EQ(message.rfind((dir_ / "disk" / "causal.consolidated-").string(), 0), 0u) << message;
    EXPECT_NE(message.find("full"), std::string::npos) << message;
    EXPECT_EQ(names_in(dir_ / "disk"), (std::set<std::string>{"causal.db", "filler"}));
    EXPECT_EQ(contents(db), before);
  }
}

// Only a whole, sound store of this program may take the live store's place; a refusal names the
// file and why, and leaves the store and its folder as they were.
TEST_F(SleepCommand, RestoreRefusesWhatIsNotAWholeStore) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 200);
  const fs::path copy = dir_ / "copy.db";
  exec_sql(db, fmt::format("VACUUM INTO '{}'", copy.string()));
  const std::string whole = file_bytes(copy);
  fs::remove(copy);
  const size_t size = whole.size();
  const size_t page_size =
      (static_cast<unsigned char>(whole[16]) << 8) | static_cast<unsigned char>(whole[17]);
  ASSERT_GE(size / page_size, 20u) << "too few pages for cuts to land in data";
  // A header whose page count is not current: SQLite counts the pages from the file's length.
  std::string uncounted = whole;
  for (int i = 0; i < 4; ++i) uncounted[92 + i] = static_cast<char>(~whole[24 + i]);
  // The schema's page, its first bytes past the file's header gone: SQLite cannot read the schema.
  std::string no_schema = whole;
  no_schema[100] = '\0';
  // The bytes a cut of 7 removes, zeroed in place: what SQLite reads of such a cut copy.
  const std::string zeroed_tail = whole.substr(0, size - 7) + std::string(7, '\0');

  struct Case {
    const char* name;
    std::string bytes;  // of the file to restore, when not made by `sql`
    std::string sql;
    std::string log;  // put beside the file as its write-ahead log, when not empty
    std::string why;  // the refusal's reason; one ending in ':' is its start
  };
  const fs::path source = dir_ / "source.db";
  const fs::path source_log = dir_ / "source.db-wal";
  const std::string cut_7 = fmt::format("cut short: {} bytes of {}", size - 7, size);
  const Case cases[] = {
      {"an empty file", "", "", "", "the file is empty"},
      {"a database of another program", "", "CREATE TABLE marker (v TEXT);", "",
       "it has no chunks table"},
      {"a text file", std::string(3000, 'x') + "\n", "", "", "it is not an SQLite database"},
      {"a copy cut inside its header", whole.substr(0, 60), "", "",
       "cut short: 60 bytes, less than its 100-byte header"},
      {"a copy 1 byte short", whole.substr(0, size - 1), "", "",
       fmt::format("cut short: {} bytes of {}", size - 1, size)},
      {"a copy 7 bytes short", whole.substr(0, size - 7), "", "", cut_7},
      {"a copy 300 bytes short", whole.substr(0, size - 300), "", "",
       fmt::format("cut short: {} bytes of {}", size - 300, size)},
      {"a copy cut in half", whole.substr(0, size / 2), "", "",
       fmt::format("cut short: {} bytes of {}", size / 2, size)},
      {"a cut copy whose header count is not current", uncounted.substr(0, size - 7), "", "",
       cut_7},
      {"a whole-length copy whose last bytes are lost", zeroed_tail, "", "", "damaged:"},
      {"a copy whose schema cannot be read", no_schema, "", "",
       "damaged: database disk image is malformed"},
      {"a cut copy with a log beside it", whole.substr(0, size - 7), "", std::string(4096, 'w'),
       fmt::format("cut short: {} bytes, not a whole number of {}-byte pages", size - 7,
                   page_size)},
  };
  const std::string store_before = file_bytes(db);
  const std::set<std::string> names_before = names_in(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << c.bytes;
    if (!c.sql.empty()) exec_sql(source, c.sql);
    if (!c.log.empty()) std::ofstream(source_log, std::ios::binary) << c.log;

    const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
    ASSERT_FALSE(ran.result.ok()) << ran.out;
    EXPECT_EQ(ran.result.error().code(), ErrorCode::kInvalidArgument);
    const std::string message = ran.result.error().to_string();
    const std::string expected = "not a tarnwick store: " + source.string() + " (" + c.why;
    if (c.why.back() == ':') {
      EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      EXPECT_EQ(message.find("***"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, expected + ")");
    }
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(file_bytes(db) == store_before);
    fs::remove(source);
    fs::remove(source_log);
    EXPECT_EQ(names_in(dir_), names_before);  // no backup either
  }
}

// A source in use keeps its newest pages in its log, its file shorter than the store: it is
// whole, and restores whole.
TEST_F(SleepCommand, RestoreTakesPagesThatLiveOnlyInTheSourcesLog) {
  const fs::path source = dir_ / "live.db";
  make_store(source, 20);
  sqlite3* live = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &live), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(live,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 2000) INSERT INTO chunks (id, text, created_at)"
                         " SELECT 'late' || i, 'written while the store was in use', 5000 FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(live);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(live, "PRAGMA page_count", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int64_t pages = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(live, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int64_t page_size = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  ASSERT_LT(static_cast<int64_t>(fs::file_size(source)), pages * page_size);

  const fs::path db = dir_ / "restored.db";
  const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
  sqlite3_close(live);
  ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
  EXPECT_EQ(contents(db), "2040 chunks, 20 edges, confidence 10");
}

// The copy to restore is only read: nothing is made beside it (no log, index, journal or temp
// file), and a read-only mount serves as well as a writable folder, pages that live only in the
// copy's log included.
TEST_F(SleepCommand, RestoreOnlyReadsTheCopy) {
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  make_store(src / "wal.db", 50);  // left in WAL mode, its log folded in and gone
  make_store(dir_ / "live.db", 20);
  leave_pages_in_log(dir_ / "live.db", src / "logged.db");
  exec_sql(src / "wal.db", fmt::format("VACUUM INTO '{}'", (src / "plain.db").string()));
  const std::string wal_mode_header = file_bytes(src / "wal.db").substr(18, 2);
  ASSERT_EQ(wal_mode_header, std::string("\2\2"));

  struct Case {
    const char* name;
    const char* file;
    const char* holds;
  };
  const Case cases[] = {
      {"a store in WAL mode", "wal.db", "100 chunks, 50 edges, confidence 25"},
      {"a store whose newest pages are in its log", "logged.db",
       "2040 chunks, 20 edges, confidence 10"},
      {"a store in rollback mode", "plain.db", "100 chunks, 50 edges, confidence 25"},
  };
  std::map<std::string, std::string> bytes_before;
  for (const auto& entry : fs::directory_iterator(src)) {
    bytes_before[entry.path().filename()] = file_bytes(entry.path());
  }
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  const fs::path ro = dir_ / "ro";
  testing::ReadOnlyView view(src, ro);
  const std::set<std::string> names_before = names_in(src);
  for (const bool read_only : {true, false}) {
    if (read_only && !view.mounted()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, read_only ? "read-only mount" : "writable"));
      const fs::path source = (read_only ? ro : src) / c.file;
      const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
      ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
      EXPECT_EQ(contents(db), c.holds);
      EXPECT_EQ(integrity(db), "ok");
      std::map<std::string, std::string> bytes_after;
      for (const auto& entry : fs::directory_iterator(src)) {
        bytes_after[entry.path().filename()] = file_bytes(entry.path());
      }
      EXPECT_EQ(names_in(src), names_before);
      EXPECT_TRUE(bytes_after == bytes_before);
    }
  }
  if (!view.mounted()) {
    GTEST_SKIP() << "no read-only bind mount could be made here: " << view.why_not();
  }
}

// A store another process has open is refused before the copy is read whole, even a damaged copy
// that only the full check would find wanting.
TEST_F(SleepCommand, RestoreRefusesAStoreInUseFirst) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 200);
  const fs::path copy = dir_ / "copy.db";
  exec_sql(db, fmt::format("VACUUM INTO '{}'", copy.string()));
  {
    std::string damaged = file_bytes(copy);
    std::fill(damaged.end() - 7, damaged.end(), '\0');
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << damaged;
  }
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* holder = nullptr;
    if (sqlite3_open(db.c_str(), &holder) != SQLITE_OK ||
        sqlite3_exec(holder, "PRAGMA journal_mode=WAL; SELECT count(*) FROM chunks;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    char got = 0;
    (void)::read(release[0], &got, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  const bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const std::string store_before = file_bytes(db);
  const std::set<std::string> names_before = names_in(dir_);
  const Ran ran = held ? run_sleep({"--restore", copy.string(), "--db", db.string()}) : Ran{};
  ::close(release[1]);
  EXPECT_EQ(testing::wait_guarded(pid, std::chrono::seconds(60)), 0);
  ASSERT_TRUE(held);
  ASSERT_FALSE(ran.result.ok()) << ran.out;
  EXPECT_EQ(ran.result.error().code(), ErrorCode::kBusy);
  EXPECT_EQ(ran.result.error().to_string(),
            "database is in use by another process; stop it before restore");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(names_in(dir_), names_before);
}

// A target whose folder is missing is named as typed, never by a name made on the way.
TEST_F(SleepCommand, RestoreIntoAMissingFolderNamesTheTarget) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 20);
  const fs::path copy = dir_ / "copy.db";
  exec_sql(db, fmt::format("VACUUM INTO '{}'", copy.string()));
  const std::set<std::string> names_before = names_in(dir_);
  const fs::path target = dir_ / "nosuch" / "new.db";
  const Ran ran = run_sleep({"--restore", copy.string(), "--db", target.string()});
  ASSERT_FALSE(ran.result.ok()) << ran.out;
  EXPECT_EQ(ran.result.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(ran.result.error().to_string(),
            fmt::format("cannot create {} from {}: No such file or directory", target.string(),
                        copy.string()));
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(names_in(dir_), names_before);
}

// A private store's consolidated copy, its backup, and a store restored from the copy where none
// was (with the log and index SQLite makes beside it) are as private as the store.
TEST_F(SleepCommand, CopiesOfAPrivateStoreAreNoWider) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } mask;
  const fs::path db = dir_ / "causal.db";
  make_store(db, 50);
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);

  const Ran made = run_sleep({"--immutable", "--db", db.string()});
  ASSERT_TRUE(made.result.ok()) << made.result.error().to_string();
  const fs::path copy = reported_copy(made.out);
  ASSERT_FALSE(copy.empty()) << made.out;
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"causal.db", copy.filename()}));

  const Ran restored = run_sleep({"--restore", copy.string(), "--db", db.string()});
  ASSERT_TRUE(restored.result.ok()) << restored.result.error().to_string();
  EXPECT_NE(restored.out.find("Backed up current store: " + (dir_ / "causal.bak.").string()),
            std::string::npos)
      << restored.out;
  const fs::path fresh = dir_ / "fresh.db";
  const Ran created = run_sleep({"--restore", copy.string(), "--db", fresh.string()});
  ASSERT_TRUE(created.result.ok()) << created.result.error().to_string();
  EXPECT_EQ(created.out,
            fmt::format("Restored consolidated store: {} → {}\n", copy.string(), fresh.string()));
  EXPECT_EQ(contents(fresh), contents(copy));
  auto opened = store::open_file(fresh.string());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();

  const std::set<std::string> names = names_in(dir_);
  EXPECT_TRUE(names.count("fresh.db-wal") && names.count("fresh.db-shm"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << (st.st_mode & 0777);
  }

  // A source only its owner may read: the copy SQLite settles is made writable for that, and the
  // store made from it is read-only all the same.
  fs::permissions(copy, fs::perms::owner_read);
  const fs::path read_only = dir_ / "read-only.db";
  const Ran from_read_only = run_sleep({"--restore", copy.string(), "--db", read_only.string()});
  ASSERT_TRUE(from_read_only.result.ok()) << from_read_only.result.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(read_only.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u) << std::oct << (st.st_mode & 0777);
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

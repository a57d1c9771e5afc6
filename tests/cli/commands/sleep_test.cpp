#include "cli/commands/misc/sleep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "core/store/pool.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/small_tmpfs.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// What a store holds, in short: its live edges with their confidences and its chunks.
std::string contents(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT (SELECT count(*) FROM chunks), count(*), total(confidence)"
                       " FROM causal_edges WHERE valid_to IS NULL",
                       -1, &stmt, nullptr);
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out = fmt::format("{} chunks, {} edges, confidence {}", sqlite3_column_int64(stmt, 0),
                        sqlite3_column_int64(stmt, 1), sqlite3_column_double(stmt, 2));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// A store of `edges` decisions, each with its own outcome, written straight into its tables.
void make_store(const fs::path& db, int edges) {
  ASSERT_TRUE(store::open_file(db.string()).ok());
  exec_sql(db, fmt::format(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
                   " INSERT INTO chunks (id, text, created_at)"
                   " SELECT 'd' || i, 'put a cache in front of service ' || i, 1000 + i FROM n"
                   " UNION ALL SELECT 'o' || i, 'latency of service ' || i || ' fell', 1000 + i"
                   " FROM n;"
                   "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag,"
                   " event_time, discovered_at)"
                   " SELECT 'd' || substr(id, 2), id, 'caused', 0.5, 'ops', 1000, 1000"
                   " FROM chunks WHERE id LIKE 'o%';",
                   edges));
}

struct Ran {
  CommandResult result = 0;
  std::string out;
  std::string err;
};

Ran run_sleep(const Args& args) {
  std::ostringstream out;
  std::ostringstream err;
  Ran ran;
  ran.result = sleep(args, out, err);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// The copy's name as the command reports it.
fs::path reported_copy(const std::string& out) {
  const std::string key = "  consolidated store: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return {};
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

class SleepCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    env_.set("TARNWICK_CONFIG", "/nonexistent/tarnwick-test/config.json");
    char tmpl[] = "/tmp/tw-sleep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  testing::EnvGuard env_;
  fs::path dir_;
};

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

// Only a whole store of this program may take the live store's place.
TEST_F(SleepCommand, RestoreRefusesWhatIsNotAWholeStore) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 200);
  const fs::path copy = dir_ / "copy.db";
  exec_sql(db, fmt::format("VACUUM INTO '{}'", copy.string()));
  const std::string whole = file_bytes(copy);

  struct Case {
    const char* name;
    std::string bytes;  // of the file to restore, when not made by `sql`
    std::string sql;
    std::string error;  // empty: any refusal
  };
  const fs::path source = dir_ / "source.db";
  const Case cases[] = {
      {"an empty file", "", "",
       "not a tarnwick store: " + source.string() + " (the file is empty)"},
      {"a database of another program", "", "CREATE TABLE marker (v TEXT);",
       "not a tarnwick store: " + source.string() + " (it has no chunks table)"},
      {"a copy cut short", whole.substr(0, whole.size() / 2), "", ""},
  };
  const std::string store_before = file_bytes(db);
  const std::set<std::string> names_before = names_in(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << c.bytes;
    if (!c.sql.empty()) exec_sql(source, c.sql);

    const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
    ASSERT_FALSE(ran.result.ok()) << ran.out;
    if (!c.error.empty()) {
      EXPECT_EQ(ran.result.error().to_string(), c.error);
    }
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(file_bytes(db) == store_before);
    std::set<std::string> names = names_in(dir_);
    names.erase("source.db");
    EXPECT_EQ(names, names_before);  // no backup either
    fs::remove(source);
  }
}

// A private store's consolidated copy and its backup are as private as the store.
TEST_F(SleepCommand, CopiesOfAPrivateStoreAreNoWider) {
  const mode_t mask = ::umask(022);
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
  ::umask(mask);

  for (const auto& entry : fs::directory_iterator(dir_)) {
    SCOPED_TRACE(entry.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << (st.st_mode & 0777);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

#include "cli/commands/misc/restore_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/misc/sleep.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "tests/cli/commands/sleep_fixture.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

using RestoreFolderTest = SleepCommand;

// The private folders restores killed outright left beside the target are removed by the next
// restore into it; what may be a live restore's, or holds what a restore never makes, is left.
TEST_F(RestoreFolderTest, ANewRestoreRemovesWhatDeadRestoresLeft) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  const fs::path source = dir_ / "copy.db";
  exec_sql(db, fmt::format("VACUUM INTO '{}'", source.string()));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "source.db") << "left";
  // A name ending in '/' is made a folder, one ending in '@' a link to a file elsewhere.
  const auto plant = [&](const std::string& name, std::vector<std::string> files) {
    fs::create_directory(dir_ / name);
    for (const std::string& file : files) {
      if (file.back() == '/') {
        fs::create_directory(dir_ / name / file);
      } else if (file.back() == '@') {
        fs::create_symlink(elsewhere / "source.db", dir_ / name / file.substr(0, file.size() - 1));
      } else {
        std::ofstream(dir_ / name / file) << "left";
      }
    }
    return dir_ / name;
  };

  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> files;
    bool removed;
  };
  const Case cases[] = {
      {"a dead restore's copy and log",
       "causal.restore-4000001-0",
       {"source.db", "source.db-wal"},
       true},
      {"one with the random part",
       "causal.restore-4000001-1-0123456789abcdef",
       {"source.db", "source.db-journal", "source.db-shm"},
       true},
      {"an empty one (a restore between its making and its lock)",
       "causal.restore-4000001-2",
       {},
       false},
      {"one holding something else too",
       "causal.restore-4000001-3",
       {"source.db", "notes.txt"},
       false},
      {"one a live restore holds", "causal.restore-4000001-4", {"source.db"}, false},
      {"another name form", "causal.restore-x-5", {"source.db"}, false},
      {"another store's", "other.restore-4000001-6", {"source.db"}, false},
      {"another user's", "causal.restore-4000001-7", {"source.db"}, false},
      {"one with a folder under the copy's name",
       "causal.restore-4000001-9",
       {"source.db-wal", "source.db/"},
       false},
      {"one with a link under the copy's name",
       "causal.restore-4000001-10",
       {"source.db", "source.db-wal@"},
       false},
  };
  for (const Case& c : cases) plant(c.folder, c.files);
  const int held = ::open((dir_ / "causal.restore-4000001-4").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((dir_ / "causal.restore-4000001-7").c_str(), 65534, 65534), 0);
  }
  // A link under the name form, to a folder a restore would have removed.
  fs::create_directory_symlink(elsewhere, dir_ / "causal.restore-4000001-8");

  const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
  ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
  ::close(held);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!as_root && std::string(c.name) == "another user's") continue;
    EXPECT_EQ(fs::exists(dir_ / c.folder), !c.removed);
    if (!c.removed) {
      for (std::string file : c.files) {
        if (file.back() == '@') file.pop_back();
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / c.folder / file))) << file;
      }
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "causal.restore-4000001-8"));
  EXPECT_TRUE(fs::exists(elsewhere / "source.db"));
}

// Pads the store `db` with a table whose full check takes a second or so.
void pad(const fs::path& db) {
  exec_sql(db,
           "CREATE TABLE pad (id INTEGER PRIMARY KEY, k BLOB, b BLOB);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000)"
           " INSERT INTO pad (k, b) SELECT randomblob(12), randomblob(60) FROM n;"
           "CREATE INDEX pad_k ON pad (k); CREATE INDEX pad_b ON pad (substr(b, 1, 12));");
}

bool has_leftover(const fs::path& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.find(".restore-") != std::string::npos || name.find(".tmp-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A restore killed outright while it waits for its source's locks leaves nothing beside the
// store, so the next restore has nothing to clear.
TEST_F(RestoreFolderTest, ARestoreKilledWhileItWaitsForTheSourceLeavesNothing) {
  const fs::path db = dir_ / "causal.db";
  make_store(db, 5);
  const fs::path source = dir_ / "copy.db";
  exec_sql(db, fmt::format("VACUUM INTO '{}'", source.string()));
  const std::set<std::string> before = names_in(dir_);
  {
    LockedByAWriter writer(source);
    ASSERT_TRUE(writer.held());
    const pid_t killed = start_sleep({"--restore", source.string(), "--db", db.string()});
    ASSERT_GT(killed, 0);
    const bool waiting = sleeps_with_open(killed, source);
    ::kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(names_in(dir_), before);
  }
  const Ran ran = run_sleep({"--restore", source.string(), "--db", db.string()});
  ASSERT_TRUE(ran.result.ok()) << ran.result.error().to_string();
  EXPECT_FALSE(has_leftover(dir_)) << ::testing::PrintToString(names_in(dir_));
}

// A restore that SIGINT, SIGTERM or SIGHUP ends (their actions the default, as at a terminal),
// whether it copies, checks or backs up, goes by that signal and leaves no private copy and no
// temp file; the store is whole, old or new.
TEST_F(RestoreFolderTest, ARestoreEndedByASignalLeavesNothing) {
  const fs::path source = dir_ / "padded.db";
  make_store(source, 300);
  pad(source);
  const fs::path db = dir_ / "causal.db";
  fs::copy_file(source, db);
  exec_sql(db, "DELETE FROM causal_edges WHERE id > 100");
  const std::string old_contents = contents(db);
  const std::string new_contents = contents(source);

  struct Case {
    int sig;
    const char* part;  // of the name whose appearance the signal waits for
    int delay_ms;      // after it appears
  };
  const Case cases[] = {
      {SIGINT, "causal.restore-", 0},     // copying
      {SIGTERM, "causal.restore-", 300},  // checking
      {SIGHUP, ".tmp-", 0},               // backing the store up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} ms after {} appeared", strsignal(c.sig), c.delay_ms, c.part));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::signal(c.sig, SIG_DFL);
      const util::InterruptCleanup cleanup;  // as cli::run arms it
      std::ostringstream out;
      std::ostringstream err;
      const auto result = sleep({"--restore", source.string(), "--db", db.string()}, out, err);
      ::_exit(result.ok() ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : names_in(dir_)) seen |= name.find(c.part) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    ::kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig)
        << "it ended otherwise: " << status;
    EXPECT_FALSE(has_leftover(dir_)) << ::testing::PrintToString(names_in(dir_));
    EXPECT_EQ(integrity(db), "ok");
    const std::string now = contents(db);
    EXPECT_TRUE(now == old_contents || now == new_contents) << now;
    for (const std::string& name : names_in(dir_)) {
      if (name.rfind("causal.bak.", 0) == 0) fs::remove(dir_ / name);
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

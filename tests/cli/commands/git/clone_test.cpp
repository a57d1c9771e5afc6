#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/placing_lock.hpp"
#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/git/sync.hpp"
#include "core/store/pool.hpp"
#include "core/util/unique_fd.hpp"
#include "tests/cli/commands/git/sync_fixture.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/nfs_flock.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::plant_file;

// A clone builds its store under a name of its own and leaves only the store and its state folder;
// a log left under the store's name, which SQLite would read into the new store, refuses it.
TEST_F(SyncTest, CloneLeavesTheStoreAndItsStateAlone) {
  const std::string remote = dir_.file("remote");
  lesson("a", "one");
  ASSERT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const fs::path folder = dir_.path() / "c";
  const std::string target = (folder / "c.db").string();
  plant_file(target + "-wal", "left by a removed store");
  EXPECT_EQ(run(clone, {remote, "--db", target}),
            "error: refusing to clone: " + target + "-wal lies beside " + target +
                "; move it away first");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"c.db-wal"});
  fs::remove(target + "-wal");
  ASSERT_EQ(run(clone, {remote, "--db", target}).rfind("Cloned agent local", 0), 0u);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"c.db", "c.db.vq"}));
  EXPECT_EQ(read_head(state_dir(target))->value_or(""), head("a"));
}

// A lock on the store's folder is the user's (scripts run jobs one at a time with flock(1) on a
// folder): clone and checkout pass it by, whether this process holds it or another.
TEST_F(SyncTest, CloneAndCheckoutPassOverALockOnTheStoresFolder) {
  const std::string remote_folder = dir_.file("remote");
  lesson("a", "one");
  lesson("a", "two");
  ASSERT_EQ(run(push, {remote_folder, "--db", db("a")}).rfind("pushed 2", 0), 0u);
  const fs::path folder = dir_.path() / "mem";
  fs::create_directory(folder);
  const std::string target = (folder / "c.db").string();
  for (const bool in_child : {false, true}) {
    SCOPED_TRACE(in_child ? "held by another process" : "held by this process");
    fs::remove_all(folder);
    fs::create_directory(folder);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = -1;
    util::UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (in_child) {
      holder = ::fork();
      if (holder == 0) {
        const util::UniqueFd own(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (::flock(own.get(), LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    } else {
      ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    }
    set_placing_wait_for_testing(std::chrono::milliseconds(200));
    EXPECT_EQ(run(clone, {remote_folder, "--db", target}).rfind("Cloned agent local", 0), 0u);
    EXPECT_EQ(run(checkout, {"HEAD~1", "--db", target}).rfind("checkout ", 0), 0u);
    set_placing_wait_for_testing(std::chrono::milliseconds(0));
    EXPECT_EQ(edges_at(target), 1);
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Where a folder cannot be locked (NFS carries flock out as a lock on the whole file, which a
// folder open for reading cannot take), clone and checkout place their stores unlocked.
TEST_F(SyncTest, PlacingGoesOnWhereFoldersCannotBeLocked) {
  const std::string remote_folder = dir_.file("remote");
  lesson("a", "one");
  lesson("a", "two");
  ASSERT_EQ(run(push, {remote_folder, "--db", db("a")}).rfind("pushed 2", 0), 0u);
  const tarnwick::testing::NfsFlockRules nfs;
  EXPECT_EQ(run(clone, {remote_folder, "--db", db("c")}).rfind("Cloned agent local", 0), 0u);
  EXPECT_EQ(run(checkout, {"HEAD~1", "--db", db("c")}).rfind("checkout ", 0), 0u);
  EXPECT_EQ(edges("c"), 1);
}

// Runs `cmd` with each of `args` on a thread of its own, all let go at once: what each said.
std::vector<std::string> run_together(Cmd cmd, const std::vector<Args>& args) {
  std::vector<std::string> results(args.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t ready = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < args.size(); ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready == args.size(); });
      }
      results[i] = run_command(cmd, args[i]);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// Two clones into one target, let go together round after round: the one that says it cloned has
// its store, branch and origin whole, and the other is refused and takes none of them away. A
// state folder with a remote registered before keeps that remote too.
TEST_F(SyncTest, ClonesRacingForOneTargetLeaveTheWinnerWhole) {
  const std::string remote_folder = dir_.file("remote");
  lesson("a", "one");
  ASSERT_EQ(run(push, {remote_folder, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  constexpr int kRounds = 15;
  for (const bool registered : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{} state folder, round {}", registered ? "a" : "no", round));
      const fs::path folder = dir_.path() / fmt::format("{}-{}", registered, round);
      const std::string target = (folder / "c.db").string();
      const fs::path state = state_dir(target);
      if (registered) {
        ASSERT_EQ(run(remote, {"add", "mine", "/elsewhere", "--db", target}).rfind("remote", 0),
                  0u);
      }
      const auto results =
          run_together(clone, {{remote_folder, "--db", target}, {remote_folder, "--db", target}});
      int won = 0;
      for (const std::string& said : results) {
        if (said.rfind("Cloned agent local \u00b7 edges 1", 0) == 0) {
          ++won;
        } else {
          EXPECT_EQ(said, "error: refusing to clone over existing DB " + target);
        }
      }
      EXPECT_EQ(won, 1) << results[0] << " | " << results[1];
      EXPECT_EQ(entries(folder), (std::vector<std::string>{"c.db", "c.db.vq"}));
      EXPECT_EQ(edges_at(target), 1);
      EXPECT_EQ(read_head(state)->value_or(""), head("a"));
      EXPECT_EQ(read_trimmed(state / "HEAD")->value_or(""), "ref: refs/heads/main");
      EXPECT_EQ(entries(state / "objects"), std::vector<std::string>{head("a")});
      auto remotes = read_remotes_file(state);
      ASSERT_TRUE(remotes.ok()) << remotes.error().to_string();
      auto origin = lookup_remote(*remotes, "origin");
      EXPECT_EQ(origin ? origin->url : "", "file://" + remote_folder);
      if (registered) {
        auto mine = lookup_remote(*remotes, "mine");
        EXPECT_EQ(mine ? mine->url : "", "/elsewhere");
      }
    }
  }
}

// Clone's recent lessons against the join they replace, on stores where the order and the
// dropped rows matter: ties on discovered_at, retired edges, edges whose chunk is missing at
// either end (written with the foreign keys off), fewer live edges than lessons.
TEST(RecentLessons, SameRowsAsTheJoin) {
  struct Case {
    const char* name;
    const char* edges;  // VALUES rows: (id, from_id, to_id, discovered_at, valid_to)
  };
  const Case cases[] = {
      {"none", ""},
      {"fewer than three", "(1, 'a', 'b', 5, NULL), (2, 'c', 'd', 7, NULL)"},
      {"ties and retired",
       "(1, 'a', 'b', 5, NULL), (2, 'c', 'd', 9, 3), (3, 'e', 'f', 5, NULL), "
       "(4, 'a', 'd', 5, NULL), (5, 'c', 'b', 1, NULL)"},
      {"missing ends",
       "(1, 'a', 'b', 1, NULL), (2, 'a', 'zz', 9, NULL), (3, 'zz', 'b', 8, NULL), "
       "(4, 'c', 'd', 7, NULL), (5, 'e', 'f', 2, NULL), (6, 'c', 'f', 3, NULL)"},
  };
  const char* reference =
      "SELECT cf.text, ct.text FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
      "JOIN chunks ct ON ct.id = ce.to_id WHERE ce.valid_to IS NULL "
      "ORDER BY ce.discovered_at DESC, ce.id DESC LIMIT 3";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir dir;
    auto store = store::open_file(dir.file("x.db"));
    ASSERT_TRUE(store.ok());
    std::vector<std::pair<std::string, std::string>> expected;
    {
      auto conn = store::checkout_connection(*store);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=OFF").ok());
      ASSERT_TRUE((*conn)
                      ->exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 0), "
                             "('b', 'B', 0), ('c', 'C', 0), ('d', 'D', 0), ('e', 'E', 0), "
                             "('f', 'F', 0)")
                      .ok());
      if (*c.edges != '\0') {
        ASSERT_TRUE((*conn)
                        ->exec(std::string("INSERT INTO causal_edges (id, from_id, to_id, "
                                           "relation, event_time, discovered_at, valid_to) "
                                           "SELECT column1, column2, column3, 'caused', 0, "
                                           "column4, column5 FROM (VALUES ") +
                               c.edges + ")")
                        .ok());
      }
      ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=ON").ok());
      auto stmt = (*conn)->prepare_uncached(reference);
      ASSERT_TRUE(stmt.ok());
      while (*stmt->step()) expected.emplace_back(stmt->text_view_at(0), stmt->text_view_at(1));
    }
    auto got = recent_lessons(*store);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, expected);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

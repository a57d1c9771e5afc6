// Checkout and pull ended by a signal at the moments where what they made changes hands: the
// backup appearing under its name, and the store taking the old one's place. Each is either all
// undone (store, branch as they were, no backup) or all done (the backup kept with the change).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/sync.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/test_point.hpp"
#include "tests/cli/commands/git/sync_fixture.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

class InterruptedTest : public SyncTest {
 protected:
  // Runs `cmd` in a child that takes `sig` as a terminal would and sends it to itself at `place`;
  // returns the child's wait status.
  int run_until(Cmd cmd, const Args& args, std::string_view place, int sig) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(sig, SIG_DFL);
      const util::InterruptCleanup cleanup;
      util::set_test_point_hook_for_testing([&](std::string_view at) {
        if (at == place) ::kill(::getpid(), sig);
      });
      std::ostringstream out, err;
      (void)cmd(args, out, err);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // Names in the folder of the stores: a temporary store or backup left there shows up. The log
  // SQLite keeps beside a store open when its process ended is the store's own.
  std::vector<std::string> beside() {
    std::vector<std::string> names = entries(dir_.path());
    std::erase_if(names, [](const std::string& n) {
      return n.ends_with("-wal") || n.ends_with("-shm");
    });
    return names;
  }
};

TEST_F(InterruptedTest, CheckoutKeepsItsBackupExactlyWithTheReplacedStore) {
  lesson("a", "one");
  const std::string one = head("a");
  lesson("a", "two");
  const std::string two = head("a");
  const auto names = beside();
  struct Case {
    const char* place;
    bool replaced;
  };
  for (const Case c : {Case{"backup placed", false}, Case{"store placing", true}}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.place) + " " + strsignal(sig));
      const int status = run_until(checkout, {one, "--db", db("a")}, c.place, sig);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(beside(), names);
      const auto backups = entries(state("a") / "backups");
      if (c.replaced) {
        EXPECT_EQ(head("a"), one);
        EXPECT_EQ(edges("a"), 1);
        EXPECT_EQ(backups.size(), 1u);
        // Back to two, and no backups, for the next round.
        ASSERT_EQ(run(checkout, {two, "--db", db("a")}).rfind("checkout ", 0), 0u) << last_err_;
        fs::remove_all(state("a") / "backups");
        fs::create_directory(state("a") / "backups");
      } else {
        EXPECT_EQ(head("a"), two);
        EXPECT_EQ(edges("a"), 2);
        EXPECT_EQ(backups, std::vector<std::string>{});
      }
    }
  }
}

// A pull ended as its backup appears leaves nothing of its own: into a store it had to make, not
// the store nor its history folder; into a store with a history, no backup and the same head.
TEST_F(InterruptedTest, PullEndedAsItsBackupAppearsLeavesNothing) {
  const std::string remote = dir_.file("remote");
  lesson("a", "one");
  ASSERT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  ASSERT_EQ(run(clone, {remote, "--db", db("b")}).rfind("Cloned", 0), 0u);
  lesson("a", "two");
  ASSERT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const std::string b_head = head("b");
  const auto names = beside();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    for (const std::string name : {"b", "new"}) {
      const int status = run_until(pull, {remote, "--db", db(name)}, "backup placed", sig);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << name << " " << status;
    }
    EXPECT_EQ(beside(), names);
    EXPECT_EQ(head("b"), b_head);
    EXPECT_EQ(edges("b"), 1);
    EXPECT_EQ(entries(state("b") / "backups"), std::vector<std::string>{});
  }
  EXPECT_EQ(run(pull, {remote, "--db", db("b")}).rfind("pulled 1 commit(s)", 0), 0u);
  EXPECT_EQ(entries(state("b") / "backups").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

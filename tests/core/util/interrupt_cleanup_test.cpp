#include "core/util/interrupt_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

class InterruptCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-interrupt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // Runs `body` in a child process and returns its wait status.
  template <typename Body>
  int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(7);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  fs::path dir_;
};

// Each interrupting signal removes every kind of registered path, follows no link found in a
// folder, leaves a released path alone, and ends the process by that very signal.
TEST_F(InterruptCleanupTest, SignalRemovesWhatIsRegisteredThenEndsTheProcess) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path folder = dir_ / "copy.restore-1-0";
    const fs::path outside = dir_ / "outside";
    const fs::path file = dir_ / "out.tmp-1-0";
    const fs::path db = dir_ / "t.db.tmp-1-0";
    const fs::path kept = dir_ / "kept.tmp-1-0";
    const fs::path held = dir_ / "held";
    write(folder / "source.db");
    write(folder / "source.db-wal");
    write(folder / "objects" / "ab" / "deep" / "obj");
    write(outside / "precious");
    fs::create_directory_symlink(outside, folder / "objects" / "link");
    for (const char* name : {"", "-journal", "-wal", "-shm"}) write(db.string() + name);
    write(file);
    write(kept);
    write(held / ".ref.tmp-1-0");

    const int status = in_child([&] {
      InterruptCleanup scope;
      RemoveOnInterrupt a(folder, Leftover::kFolder);
      RemoveOnInterrupt b(file, Leftover::kFile);
      RemoveOnInterrupt c(db, Leftover::kDatabase);
      RemoveOnInterrupt d(kept, Leftover::kFile);
      d.release();
      // Reached through the folder's descriptor, whatever its path names by then.
      const int folder_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
      fs::rename(held, dir_ / "held-moved");
      RemoveOnInterrupt e(folder_fd, ".ref.tmp-1-0", Leftover::kFile);
      ::raise(sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_FALSE(fs::exists(file));
    for (const char* name : {"", "-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(db.string() + name)) << name;
    }
    EXPECT_TRUE(fs::exists(outside / "precious"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::is_empty(dir_ / "held-moved"));
    fs::remove_all(outside);
    fs::remove(kept);
    fs::remove_all(dir_ / "held-moved");
  }
}

// A signal the process ignores, or one a host handles itself, is left as it was: nothing is
// removed and the process goes on.
TEST_F(InterruptCleanupTest, SignalNotAtItsDefaultIsLeftAlone) {
  const fs::path file = dir_ / "out.tmp-1-0";
  write(file);
  const int status = in_child([&] {
    ::signal(SIGTERM, SIG_IGN);
    InterruptCleanup scope;
    RemoveOnInterrupt a(file, Leftover::kFile);
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(fs::exists(file));
}

// The actions in place before the outermost scope come back when it goes; nested scopes keep
// the handler until then.
TEST_F(InterruptCleanupTest, PreviousActionsComeBack) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  {
    InterruptCleanup outer;
    {
      InterruptCleanup inner;
    }
    struct sigaction during {};
    ::sigaction(SIGHUP, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_DFL);
  }
  struct sigaction after {};
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// A child forked while a path is registered does not remove its parent's work when it is killed.
TEST_F(InterruptCleanupTest, ForkedChildLeavesTheParentsPaths) {
  const fs::path file = dir_ / "out.tmp-1-0";
  write(file);
  RemoveOnInterrupt parents(file, Leftover::kFile);
  const int status = in_child([] {
    InterruptCleanup scope;
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace tarnwick::util

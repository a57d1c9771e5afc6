#include "core/util/interrupt_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/util/interrupts_held.hpp"
#include "core/util/start_thread.hpp"
#include "core/util/temp_file.hpp"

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
      ::signal(sig, SIG_DFL);  // as at a terminal, whatever this test was started with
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
  struct sigaction inherited {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &inherited), 0);
  ::signal(SIGHUP, SIG_DFL);  // whatever this test was started with (nohup ignores it)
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
  ::sigaction(SIGHUP, &inherited, nullptr);
}

// A child forked while a path is registered does not remove its parent's work when it is killed.
TEST_F(InterruptCleanupTest, ForkedChildLeavesTheParentsPaths) {
  const fs::path file = dir_ / "out.tmp-1-0";
  write(file);
  RemoveOnInterrupt parents(file, Leftover::kFile);
  const int status = in_child([] {
    ::signal(SIGTERM, SIG_DFL);
    InterruptCleanup scope;
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(fs::exists(file));
}

// A signal sent to the process while a make-and-register is held back is taken as the hold ends,
// whatever other thread runs meanwhile: one of the program's own never takes it, and one that is
// not (a library's) hands it to the thread that armed the clean-up. So the folder, registered by
// then, goes.
TEST_F(InterruptCleanupTest, SignalDuringAHeldScopeWaitsForItsEnd) {
  using Start = std::function<std::thread(std::function<void()>)>;
  const struct {
    const char* name;
    Start start;
  } cases[] = {
      {"a thread of the program", [](std::function<void()> fn) { return start_thread(fn); }},
      {"a library's thread", [](std::function<void()> fn) { return std::thread(fn); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "made-1-0";
    const int status = in_child([&] {
      ::signal(SIGTERM, SIG_DFL);
      InterruptCleanup scope;
      int ping[2];
      int pong[2];
      if (::pipe(ping) != 0 || ::pipe(pong) != 0) ::_exit(8);
      // Answers one byte, then waits for the process to end: its answer shows that it ran after
      // the signal was sent, so it would have taken the signal by then if it could.
      std::thread other = c.start([&] {
        char byte = 0;
        if (::read(ping[0], &byte, 1) == 1 && ::write(pong[1], &byte, 1) == 1) {
          (void)::read(ping[0], &byte, 1);
        }
      });
      other.detach();
      RemoveOnInterrupt registered;
      {
        const InterruptsHeld held;
        if (::mkdir(folder.c_str(), 0700) != 0) ::_exit(9);
        ::kill(::getpid(), SIGTERM);
        char byte = 'x';
        if (::write(ping[1], &byte, 1) != 1 || ::read(pong[0], &byte, 1) != 1) ::_exit(10);
        registered = RemoveOnInterrupt(folder, Leftover::kFolder);
      }
      ::_exit(11);  // not reached: the signal ends the process as the hold ends
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(fs::exists(folder));
    fs::remove_all(folder);
  }
}

// A thread of the program has these signals blocked, so holding them back does nothing there:
// its make-and-register scope is waited for instead. Here the main thread's handler runs while
// the other thread has made a folder and not yet registered it; the folder still goes.
TEST_F(InterruptCleanupTest, HandlerWaitsForAnotherThreadsHeldScope) {
  const fs::path folder = dir_ / "made-2-0";
  const int status = in_child([&] {
    ::signal(SIGTERM, SIG_DFL);
    InterruptCleanup scope;
    int made[2];
    if (::pipe(made) != 0) ::_exit(8);
    std::thread other = start_thread([&] {
      RemoveOnInterrupt registered;
      {
        const InterruptsHeld held;
        if (::mkdir(folder.c_str(), 0700) != 0) ::_exit(9);
        char byte = 'x';
        if (::write(made[1], &byte, 1) != 1) ::_exit(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        registered = RemoveOnInterrupt(folder, Leftover::kFolder);
      }
      ::pause();  // until the process ends
    });
    other.detach();
    char byte = 0;
    if (::read(made[0], &byte, 1) != 1) ::_exit(12);
    ::raise(SIGTERM);
    ::_exit(11);  // not reached
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(fs::exists(folder));
  fs::remove_all(folder);
}

// A place a handler is reading is never freed and taken again under it. Here another thread
// releases a folder's registration while a handler removes the folder, and at once registers a
// path no handler may remove (an empty folder, registered as a file), which takes the freed place.
TEST_F(InterruptCleanupTest, ReleaseWaitsForAHandlerReadingItsPlace) {
  const fs::path big = dir_ / "big-folder";
  const fs::path kept = dir_ / "kept-empty";  // as long as `big`, so a torn name names neither
  ASSERT_EQ(big.native().size(), kept.native().size());
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    fs::create_directory(big);
    for (int i = 0; i < 1000; ++i) {
      ::close(::open((big / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    fs::create_directory(kept);
    // A handler reads the folder in this order, so this entry goes first.
    const fs::path first = fs::directory_iterator(big)->path();
    const int status = in_child([&] {
      ::signal(SIGTERM, SIG_DFL);
      InterruptCleanup scope;
      std::atomic<bool> registered{false};
      std::thread other = start_thread([&] {
        RemoveOnInterrupt folder(big, Leftover::kFolder);
        registered.store(true);
        for (int i = 0; i < 10'000'000 && ::access(first.c_str(), F_OK) == 0; ++i) {
          std::this_thread::yield();
        }
        folder.release();
        const RemoveOnInterrupt file(kept, Leftover::kFile);
        ::pause();  // until the process ends
      });
      other.detach();
      for (int i = 0; i < 10'000'000 && !registered.load(); ++i) std::this_thread::yield();
      ::raise(SIGTERM);
      ::_exit(11);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_FALSE(fs::exists(big));
    EXPECT_TRUE(fs::is_directory(kept));
    fs::remove_all(big);
    fs::remove_all(kept);
  }
}

// Once a handler has begun, no other thread makes a file it would have to remove: the handler may
// be past the place the file's registration takes. Here a place before the folder's was freed
// first, so a file registered while the handler removes the folder would take a place it passed.
TEST_F(InterruptCleanupTest, NoThreadMakesAFileOnceAHandlerHasBegun) {
  const fs::path big = dir_ / "big-folder";
  const fs::path made = dir_ / "made";
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    fs::create_directory(big);
    for (int i = 0; i < 3000; ++i) {
      ::close(::open((big / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    fs::create_directory(made);
    // A handler reads the folder in this order, so this entry goes first.
    const fs::path first = fs::directory_iterator(big)->path();
    const int status = in_child([&] {
      ::signal(SIGTERM, SIG_DFL);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);  // this thread is the one that takes it
      InterruptCleanup scope;
      RemoveOnInterrupt freed(dir_ / "freed", Leftover::kFile);
      const RemoveOnInterrupt folder(big, Leftover::kFolder);
      freed.release();
      std::thread other = start_thread([&] {
        for (int i = 0; i < 10'000'000 && ::access(first.c_str(), F_OK) == 0; ++i) {
          std::this_thread::yield();
        }
        const auto file = create_temp_file(made, "obj", 0600);
        if (!file.ok()) ::_exit(9);
        ::pause();  // until the process ends
      });
      other.detach();
      ::raise(SIGTERM);
      ::_exit(11);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(fs::exists(big));
    EXPECT_TRUE(fs::is_empty(made));
    fs::remove_all(big);
    fs::remove_all(made);
  }
}

}  // namespace
}  // namespace tarnwick::util

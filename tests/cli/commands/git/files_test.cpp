#include "cli/commands/git/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>

#include "tests/core/store/store_fixture.hpp"
#include "tests/support/leftovers.hpp"
#include "tests/support/nfs_flock.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Under NFS's rules an exclusive flock needs a descriptor open for writing; the lock is still
// exclusive, between two holders of this process as between two processes.
TEST(FileLock, ExclusiveUnderNfsRules) {
  store::testing::TempDir dir;
  const fs::path lock_path = dir.path() / "main.lock";
  tarnwick::testing::NfsFlockRules nfs;
  {
    // The rules are in force: a descriptor open only for reading is refused.
    const int fd = ::open(dir.file("probe").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
  }
  auto first = FileLock::acquire(lock_path, milliseconds(0));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = FileLock::acquire(lock_path, milliseconds(30));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), ErrorCode::kBusy);
  { FileLock gone = std::move(*first); }
  EXPECT_TRUE(FileLock::acquire(lock_path, milliseconds(0)).ok());
  EXPECT_EQ(*read_file(lock_path), "");  // opened for writing, never written
}

// A name that holds no regular file is refused at once, and the error names it; nothing is
// created where a link points.
TEST(FileLock, RefusesWhatIsNoRegularFile) {
  store::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "elsewhere", p); },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lock_path = dir.path() / (std::string(c.name) + ".lock");
    c.plant(lock_path);
    const auto started = std::chrono::steady_clock::now();
    auto lock = FileLock::acquire(lock_path, milliseconds(0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().to_string(), lock_path.string() + ": " + c.error);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// A FIFO of another user at the lock's name, which this process may read but not write: the
// open waits for no writer to come.
TEST(FileLock, AnotherUsersFifoNeverBlocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  store::testing::TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path lock_path = dir.path() / "main.lock";
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0644), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto lock = FileLock::acquire(lock_path, milliseconds(0));
    if (lock.ok()) ::_exit(1);
    ::_exit(lock.error().to_string() == lock_path.string() + ": not a regular file" ? 0 : 2);
  }
  const auto started = std::chrono::steady_clock::now();
  const int code = tarnwick::testing::wait_guarded(pid, std::chrono::seconds(5));
  if (code == 3) GTEST_SKIP() << "cannot become another user here";
  EXPECT_EQ(code, 0) << "-2: still waiting in open; 1: locked; 2: another error";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// A failed write names its file, leaves what it would replace, and no temp file.
TEST(AtomicWrite, FailureNamesTheTarget) {
  store::testing::TempDir dir;
  const fs::path target = dir.path() / "objects" / "taken";
  fs::create_directories(target / "inside");
  const auto failed = atomic_write(target, "bytes");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), target.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

// A killed writer whose pid this process has now left its temp files beside the target.
TEST(AtomicWrite, PassesOverTempFilesLeftBehind) {
  store::testing::TempDir dir;
  const fs::path target = dir.path() / "refs" / "heads" / "main";
  fs::create_directories(target.parent_path());
  const auto planted = tarnwick::testing::plant_leftovers(target.parent_path(), "main");
  ASSERT_FALSE(planted.empty());
  ASSERT_TRUE(atomic_write(target, std::string(64, 'a')).ok());
  EXPECT_EQ(*read_file(target), std::string(64, 'a'));
  EXPECT_EQ(tarnwick::testing::leftovers_touched(planted), 0u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

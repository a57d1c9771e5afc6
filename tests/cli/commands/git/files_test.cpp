#include "cli/commands/git/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>

#include "tests/core/store/store_fixture.hpp"
#include "tests/support/leftovers.hpp"
#include "tests/support/nfs_flock.hpp"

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

#include "cli/commands/git/folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "tests/core/store/store_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

using tarnwick::testing::file_tree;
using tarnwick::testing::plant_file;

// A link anywhere below the root, at a folder on the way or at the file itself, is refused by
// every call, and the place it points to is neither read, written nor locked.
TEST(Folder, LinksBelowTheRootAreNeverFollowed) {
  store::testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  plant_file(elsewhere / "heads" / "main", "secret");
  const auto before = file_tree(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> plant;
    std::string refused;  // the link named in the error, below the root
  };
  const Case cases[] = {
      {"a folder on the way",
       [&](const fs::path& root) { fs::create_symlink(elsewhere, root / "refs"); }, "refs"},
      {"the last folder",
       [&](const fs::path& root) {
         fs::create_directories(root / "refs");
         fs::create_symlink(elsewhere / "heads", root / "refs" / "heads");
       },
       "refs/heads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / c.name;
    fs::create_directories(root);
    c.plant(root);
    auto top = Folder::open_root(root, false);
    ASSERT_TRUE(top.ok()) << top.error().to_string();
    const std::string error = (root / c.refused).string() + ": symbolic link not followed";
    for (const bool create : {false, true}) {
      auto heads = top->open("refs/heads", create);
      ASSERT_FALSE(heads.ok());
      EXPECT_EQ(heads.error().code(), ErrorCode::kIo);
      EXPECT_EQ(heads.error().to_string(), error);
    }
    auto below = top->read_below("refs/heads/main");
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().to_string(), error);
  }

  // A link at the file itself: not read, not locked, and a write replaces the link.
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  fs::create_symlink(elsewhere / "heads" / "main", root / "main");
  fs::create_symlink(elsewhere / "heads" / "main.lock", root / "main.lock");
  auto top = Folder::open_root(root, false);
  ASSERT_TRUE(top.ok());
  auto read = top->read("main");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), (root / "main").string() + ": symbolic link not followed");
  fs::create_directories(root / "sub");
  fs::create_symlink(elsewhere / "heads" / "main", root / "sub" / "main");
  auto below = top->read_below("sub/main");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().to_string(),
            (root / "sub" / "main").string() + ": symbolic link not followed");
  EXPECT_FALSE(top->lock("main.lock", std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(*top->contains("main"));
  ASSERT_TRUE(top->write("main", {"new"}, 0600).ok());
  EXPECT_FALSE(fs::is_symlink(root / "main"));
  EXPECT_EQ(*top->read("main"), "new");
  EXPECT_EQ(file_tree(elsewhere), before);
}

// The root is the caller's choice, and may itself be reached through a link.
TEST(Folder, RootMayBeALink) {
  store::testing::TempDir dir;
  plant_file(dir.path() / "real" / "objects" / "a", "object");
  fs::create_symlink(dir.path() / "real", dir.path() / "root");
  auto top = Folder::open_root(dir.path() / "root", false);
  ASSERT_TRUE(top.ok()) << top.error().to_string();
  auto objects = top->open("objects", false);
  ASSERT_TRUE(objects.ok()) << objects.error().to_string();
  EXPECT_EQ(objects->path(), dir.path() / "root" / "objects");
  EXPECT_EQ(*objects->read("a"), "object");
}

// A file read from the root's path: a link in the root's own path is followed, one below it is
// refused and named as shown, and a missing root answers as a missing file. The hint that
// remembers a linked root changes no answer, however often it is asked.
TEST(Folder, ReadBelowTheRootByItsPath) {
  store::testing::TempDir dir;
  plant_file(dir.path() / "real" / "refs" / "heads" / "main", "head");
  plant_file(dir.path() / "elsewhere" / "main", "secret");
  fs::create_directories(dir.path() / "real" / "linked");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "real" / "linked" / "heads");
  fs::create_symlink(dir.path() / "real", dir.path() / "root");
  plant_file(dir.path() / "file", "x");
  struct Case {
    const char* name;
    fs::path root;
    fs::path relative;
    std::string read;  // the bytes read, or the error's text
    std::optional<ErrorCode> code;
  };
  const Case cases[] = {
      {"no link", dir.path() / "real", "refs/heads/main", "head", std::nullopt},
      {"a linked root", dir.path() / "root", "refs/heads/main", "head", std::nullopt},
      {"a link below", dir.path() / "root", "linked/heads/main",
       "shown/linked/heads: symbolic link not followed", ErrorCode::kIo},
      {"missing below", dir.path() / "root", "refs/heads/none",
       "shown/refs/heads/none: No such file or directory", ErrorCode::kNotFound},
      {"missing root", dir.path() / "gone", "refs/heads/main",
       "shown/refs/heads/main: No such file or directory", ErrorCode::kNotFound},
      {"a file for a root", dir.path() / "file", "refs/heads/main",
       "shown/refs/heads/main: Not a directory", ErrorCode::kIo},
  };
  RootLinkHint hint;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      for (RootLinkHint* h : {static_cast<RootLinkHint*>(nullptr), &hint}) {
        SCOPED_TRACE(std::string(c.name) + (h ? " with the hint" : ""));
        auto read = Folder::read_below_root(c.root, "shown", c.relative, SIZE_MAX, h);
        if (!c.code) {
          ASSERT_TRUE(read.ok()) << read.error().to_string();
          EXPECT_EQ(*read, c.read);
        } else {
          ASSERT_FALSE(read.ok());
          EXPECT_EQ(read.error().code(), *c.code);
          EXPECT_EQ(read.error().to_string(), c.read);
        }
      }
    }
  }
}

// Only regular files are read, up to one byte past the limit; a missing name is kNotFound.
TEST(Folder, ReadsRegularFilesOnly) {
  store::testing::TempDir dir;
  plant_file(dir.path() / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  auto top = Folder::open_root(dir.path(), false);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top->read("ten"), "0123456789");
  EXPECT_EQ(*top->read("ten", 4), "01234");
  EXPECT_EQ(*top->read("ten", 10), "0123456789");
  struct Case {
    const char* name;
    ErrorCode code;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", ErrorCode::kIo, "not a regular file"},
      {"folder", ErrorCode::kIo, "Is a directory"},
      {"missing", ErrorCode::kNotFound, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = top->read(c.name);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), c.code);
    EXPECT_EQ(read.error().to_string(), (dir.path() / c.name).string() + ": " + c.error);
  }
  auto missing = top->open("nowhere/below", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  // A path of several names reads as the walk would, limit and errors alike; a missing folder on
  // the way names the place asked for.
  plant_file(dir.path() / "a" / "b" / "ten", "0123456789");
  EXPECT_EQ(*top->read_below("a/b/ten"), "0123456789");
  EXPECT_EQ(*top->read_below("a/b/ten", 4), "01234");
  auto gone = top->read_below("a/nowhere/ten");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(gone.error().to_string(),
            (dir.path() / "a" / "nowhere" / "ten").string() + ": No such file or directory");
  auto fifo = top->read_below("./fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().to_string(), (dir.path() / "fifo").string() + ": not a regular file");
}

// Folders are made as needed; a write that fails names the file by its path and leaves what it
// would replace, with no temp file.
TEST(Folder, WritesWholeFilesNamedByTheirPath) {
  store::testing::TempDir dir;
  auto top = Folder::open_root(dir.path() / "root", true);
  ASSERT_TRUE(top.ok()) << top.error().to_string();
  auto objects = top->open("agents/a/objects", true);
  ASSERT_TRUE(objects.ok()) << objects.error().to_string();
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(objects->write("one", {"a", "b"}, 0660).ok());
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "root/agents/a/objects/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*objects->read("one"), "ab");

  fs::create_directories(dir.path() / "root/agents/a/objects/taken/inside");
  const Status failed = objects->write("taken", {"x"}, 0600);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            (dir.path() / "root/agents/a/objects/taken").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.path() / "root/agents/a/objects/taken/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(objects->path()), fs::directory_iterator()), 2);
}

// A folder written through while someone with write access to its parent swaps it for a link
// to another agent's folder, again and again: every write lands in the folder that was opened,
// never in the one the link names, and no temp file is left there. Run with /proc hidden (a
// tmpfs over it in a private mount namespace), so that no write can reach its folder by a
// /proc path either.
TEST(Folder, WritesStayInTheOpenedFolderWhileItsNameIsSwappedForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  store::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  plant_file(root / "b" / "refs" / "heads" / "main", "theirs");
  fs::create_directories(root / "a" / "refs" / "heads");
  fs::create_symlink(root / "b" / "refs", root / "a" / "swap");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0) {
      ::_exit(77);
    }
    if (::access("/proc/self/fd", F_OK) == 0) ::_exit(77);
    auto top = Folder::open_root(root, false);
    if (!top.ok()) ::_exit(10);
    auto heads = top->open("a/refs/heads", false);
    if (!heads.ok()) ::_exit(11);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      const fs::path refs = root / "a" / "refs";
      const fs::path swap = root / "a" / "swap";
      for (int i = 0; i < 200000 && !done.load(); ++i) {
        ::syscall(SYS_renameat2, AT_FDCWD, refs.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      }
    });
    int failed = 0;
    std::string last;
    for (int i = 0; i < 400; ++i) {
      last = "ours-" + std::to_string(i);
      failed += !heads->write("main", {last}, 0600).ok();
    }
    done = true;
    swapper.join();
    if (failed != 0) ::_exit(12);
    auto ours = heads->read("main");
    if (!ours.ok() || *ours != last) ::_exit(13);
    ::_exit(0);
  }
  const int code = tarnwick::testing::wait_guarded(pid, std::chrono::seconds(60));
  if (code == 77) GTEST_SKIP() << "no private mount namespace with /proc hidden here";
  EXPECT_EQ(code, 0);
  const std::map<std::string, std::string> theirs = {
      {"refs", ""}, {"refs/heads", ""}, {"refs/heads/main", "theirs"}};
  EXPECT_EQ(file_tree(root / "b"), theirs);
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

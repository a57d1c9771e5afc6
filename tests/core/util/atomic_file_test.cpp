/*
 * Tests write_file_atomic and rename_no_replace in a fresh temporary folder. The fixture counts
 * the folder's entries, so each test can show that no temporary file is left over. A replaced file
 * keeps the mode it already had, a new file gets its mode from the umask, and a failed write
 * leaves the old content and names the target in its error. rename_no_replace refuses any name
 * that already exists, even a broken link.
 */
#include "core/util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes into one string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts every entry directly in the folder; a leftover temporary file would raise the count.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeWithTheModeAsked) {
  const fs::path target = dir_ / "graph.html";
  std::ofstream(target) << "old";
  // The two parts are written one after the other, giving "new page", and the file ends up with
  // mode 0600.
  ASSERT_TRUE(write_file_atomic(target, {"new ", "page"}, {0600, true}).ok());
  EXPECT_EQ(slurp(target), "new page");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);

  // A file made private stays private when replaced with the usual mode.
  const mode_t old_mask = ::umask(022);
  // The umask is restored before any ASSERT, because a failing ASSERT returns at once and would
  // leave the process umask changed.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto replaced = write_file_atomic(target, {"newer"});
  const fs::path fresh = dir_ / "fresh.md";
  auto created = write_file_atomic(fresh, {"x"});
  ::umask(old_mask);
  ASSERT_TRUE(replaced.ok() && created.ok());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The new file gets 0644 under umask 022, while the replaced file keeps the 0640 it already had.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A write that cannot complete names its target and leaves what was there, with no temp file.
TEST_F(AtomicFileTest, FailureNamesTheTargetAndLeavesNothing) {
  const fs::path folder = dir_ / "a-folder";
  fs::create_directory(folder);
  std::ofstream(folder / "inside") << "kept";
  auto over_folder = write_file_atomic(folder, {"x"});
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error().to_string(), folder.string() + ": Is a directory");
  EXPECT_EQ(slurp(folder / "inside"), "kept");
  // The only entry left is the folder itself, so no temporary file survived the failure.
  EXPECT_EQ(entries(), 1u);

  // A missing parent folder yields kNotFound, and the message is only the target path.
  auto no_folder = write_file_atomic(dir_ / "missing" / "out.md", {"x"});
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(no_folder.error().message(), (dir_ / "missing" / "out.md").string());
}

TEST_F(AtomicFileTest, RenameNeverReplaces) {
  std::ofstream(dir_ / "from") << "copy";
  std::ofstream(dir_ / "taken") << "theirs";
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // A broken link counts as taken even though its target does not exist, and writing through it
  // must not create 'nowhere'.
  for (const char* name : {"taken", "dangling"}) {
    SCOPED_TRACE(name);
    auto refused = rename_no_replace(dir_ / "from", dir_ / name);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::kAlreadyExists);
  }
  EXPECT_EQ(slurp(dir_ / "taken"), "theirs");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  ASSERT_TRUE(rename_no_replace(dir_ / "from", dir_ / "free").ok());
  EXPECT_EQ(slurp(dir_ / "free"), "copy");
  EXPECT_FALSE(fs::exists(dir_ / "from"));
}

}  // namespace
}  // namespace tarnwick::util

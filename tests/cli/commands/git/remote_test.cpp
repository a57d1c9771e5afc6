/*
 * Checks that a folder remote refuses a link placed at refs, refs/heads or objects inside it. Each
 * case plants one such link, reaches the remote through a link to its real folder, makes all four
 * remote calls, and compares their errors with the link's path below the remote. The tree the
 * links point to must come out unchanged.
 */
#include "cli/commands/git/remote.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/core/store/store_fixture.hpp"
#include "tests/support/file_tree.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

// Two 64-character hashes: kA names the ref and object planted elsewhere, and kB is what the
// writes try to put.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

using tarnwick::testing::file_tree;
using tarnwick::testing::plant_file;

// A folder of a folder remote that is a link (put there by anyone who may write in the remote)
// is refused by every read and write, naming it, and what it points to stays as it was. The
// remote folder itself may be a link.
TEST(FolderRemote, LinkedFoldersAreRefused) {
  store::testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  plant_file(elsewhere / "refs" / "heads" / "main", kA);
  plant_file(elsewhere / "objects" / kA, "object of elsewhere");
  const auto before = file_tree(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path& remote)> plant;
    bool refs_refused;
    bool objects_refused;
    std::string link;  // below the remote
  };
  const Case cases[] = {
      {"refs", [&](const fs::path& r) { fs::create_symlink(elsewhere / "refs", r / "refs"); },
       true, false, "refs"},
      {"refs/heads",
       [&](const fs::path& r) {
         fs::create_directories(r / "refs");
         fs::create_symlink(elsewhere / "refs" / "heads", r / "refs" / "heads");
       },
       true, false, "refs/heads"},
      {"objects",
       [&](const fs::path& r) { fs::create_symlink(elsewhere / "objects", r / "objects"); },
       false, true, "objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own remote folder, numbered by its index in the array, so a link planted
    // by one case never meets another case.
    const fs::path real = dir.path() / ("remote-" + std::to_string(&c - cases));
    fs::create_directories(real);
    c.plant(real);
    // The remote is named by a link to the real folder, and that link is expected to be followed;
    // only the link inside the remote is refused.
    const fs::path remote_path = real.string() + "-link";
    fs::create_symlink(real, remote_path);
    const Remote remote = FolderRemote{remote_path};
    const std::string refused = (remote_path / c.link).string() + ": symbolic link not followed";

    // All four calls run before any check, so each one meets the planted link in every case, even
    // when an assertion below ends the case early.
    auto head = get_remote_ref(remote);
    const Status ref_put = put_remote_ref(remote, kB, kA);
    auto object = get_remote_object(remote, kA);
    const Status object_put = put_remote_object(remote, kB, "object");
    if (c.refs_refused) {
      ASSERT_FALSE(head.ok());
      EXPECT_EQ(head.error().to_string(), "cannot read the remote ref: " + refused);
      ASSERT_FALSE(ref_put.ok());
      EXPECT_EQ(ref_put.error().to_string(), "cannot create the remote ref folder: " + refused);
    } else {
      ASSERT_TRUE(head.ok()) << head.error().to_string();
      // With refs intact but no branch file, the read succeeds and reports no head.
      EXPECT_FALSE(*head);
    }
    if (c.objects_refused) {
      ASSERT_FALSE(object.ok());
      EXPECT_EQ(object.error().to_string(),
                "commit aaaaaaaa not found on remote (pull first?): " + refused);
      ASSERT_FALSE(object_put.ok());
      EXPECT_EQ(object_put.error().to_string(), refused);
    } else {
      // No object kA exists in this remote, so the read fails without naming a link, and the write
      // lands in the remote's own objects folder.
      EXPECT_FALSE(object.ok());
      EXPECT_TRUE(object_put.ok()) << object_put.error().to_string();
    }
    EXPECT_EQ(file_tree(elsewhere), before);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

#include "core/store/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/core/store/store_fixture.hpp"
#include "tests/support/leftovers.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class BackupTest : public StoreTest {
 protected:
  void add_chunks(int from, int to) {
    for (int i = from; i < to; ++i) {
      exec("INSERT INTO chunks (id, text, created_at) VALUES ('c" + std::to_string(i) +
           "', 'text " + std::to_string(i) + "', 1)");
    }
  }
  static int64_t count_in(const std::string& path, const std::string& sql) {
    auto opened = open_file(path);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    auto conn = checkout_connection(*opened);
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    return stmt->int64_at(0);
  }
};

TEST_F(BackupTest, CopyHoldsWhatIsOnlyInTheLogAndReplacesTheDestination) {
  // Keep a reader open so the log cannot be folded into the main file before the copy.
  auto reader = checkout_connection(store());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->exec("BEGIN; SELECT COUNT(*) FROM chunks;").ok());
  add_chunks(0, 40);
  const std::string dest = dir_.file("copy.db");
  { std::ofstream(dest) << "old contents"; }
  ASSERT_TRUE(backup_to(store(), dest).ok());
  ASSERT_TRUE((*reader)->exec("COMMIT").ok());
  EXPECT_EQ(count_in(dest, "SELECT COUNT(*) FROM chunks"), 40);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  // No temporary file is left beside the copy.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    files += e.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(files, 0);
}

// A killed backup whose pid this process has now left its temp files (a partial copy, or any
// bytes) beside the destination: the copy passes over them and leaves them alone.
TEST_F(BackupTest, CopyPassesOverTempFilesLeftBehind) {
  add_chunks(0, 5);
  const std::string dest = dir_.file("copy.db");
  const auto planted = tarnwick::testing::plant_leftovers(dir_.path(), "copy.db");
  ASSERT_FALSE(planted.empty());
  auto st = backup_to(store(), dest);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(count_in(dest, "SELECT COUNT(*) FROM chunks"), 5);
  EXPECT_EQ(tarnwick::testing::leftovers_touched(planted), 0u);
}

// A copy is no wider than the store it copies, whatever the creation mask allows; a copy to a
// new name never replaces what holds that name and leaves no temp file when refused.
TEST_F(BackupTest, CopyIsAsPrivateAsTheStoreAndANewNameIsNeverTakenOver) {
  add_chunks(0, 3);
  ASSERT_EQ(::chmod(db_path().c_str(), 0600), 0);
  const mode_t old_mask = ::umask(022);
  const std::string copy = dir_.file("copy.db");
  auto st = backup_to(store(), copy, Placement::kNew);
  const std::string from_file = dir_.file("from-file.db");
  auto st2 = backup_file_to(db_path(), from_file, Placement::kNew);
  const std::string taken = dir_.file("taken.db");
  { std::ofstream(taken) << "theirs"; }
  auto refused = backup_to(store(), taken, Placement::kNew);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  ASSERT_TRUE(st2.ok()) << st2.error().to_string();
  for (const std::string& p : {copy, from_file}) {
    SCOPED_TRACE(p);
    struct stat info {};
    ASSERT_EQ(::stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(count_in(p, "SELECT COUNT(*) FROM chunks"), 3);
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kAlreadyExists);
  std::ifstream in(taken);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "theirs");
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(BackupTest, FailureLeavesTheDestinationAlone) {
  const std::string dest = dir_.file("keep.db");
  { std::ofstream(dest) << "keep me"; }
  const std::string not_db = dir_.file("junk.bin");
  { std::ofstream(not_db) << std::string(4096, 'x'); }
  auto st = backup_file_to(not_db, dest);
  ASSERT_FALSE(st.ok());
  std::ifstream in(dest);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "keep me");
}

TEST_F(BackupTest, ReplaceOntoALiveStoreIsSeenByItsOpenConnections) {
  add_chunks(0, 5);
  const std::string other = dir_.file("other.db");
  {
    auto o = open_file(other);
    ASSERT_TRUE(o.ok());
    auto conn = checkout_connection(*o);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec("INSERT INTO chunks (id, text, created_at) VALUES ('z', 'z', 1)")
                    .ok());
  }
  ASSERT_TRUE(replace_from(other, db_path()).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 1);
  // A missing source changes nothing.
  EXPECT_FALSE(replace_from(dir_.file("missing.db"), db_path()).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 1);
}

// Where no store is yet, a log or journal left under the name would be read into the new store as
// its own pages: it is refused and left alone, and nothing is made under the name.
TEST_F(BackupTest, ReplaceOntoNoStoreTakesNoLogLeftUnderItsName) {
  add_chunks(0, 3);
  const std::string target = dir_.file("new.db");
  for (const char* suffix : {"-wal", "-journal"}) {
    SCOPED_TRACE(suffix);
    const std::string left = target + suffix;
    { std::ofstream(left) << "left by a store that is gone"; }
    auto refused = replace_from(db_path(), target);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::kAlreadyExists);
    EXPECT_NE(refused.error().to_string().find(left), std::string::npos)
        << refused.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(target));
    std::ifstream in(left);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "left by a store that is gone");
    std::filesystem::remove(left);
  }
  ASSERT_TRUE(replace_from(db_path(), target).ok());
  EXPECT_EQ(count_in(target, "SELECT COUNT(*) FROM chunks"), 3);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(BackupTest, ReplaceWithAnotherPageSizeNeedsTheStoreClosed) {
  const std::string other = dir_.file("big-pages.db");
  {
    auto db = Db::open(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    Connection conn(std::move(*db));
    ASSERT_TRUE(conn.exec("PRAGMA page_size=4096; CREATE TABLE marker (v); "
                          "INSERT INTO marker VALUES (1);")
                    .ok());
  }
  // Open elsewhere: refused, nothing written.
  auto busy = replace_from(other, db_path());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  store_.reset();
  ASSERT_TRUE(replace_from(other, db_path()).ok());
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM marker"), 1);
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
}

}  // namespace
}  // namespace tarnwick::store

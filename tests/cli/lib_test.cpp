/*
 * Checks the helpers that choose and prepare the database location and read the --db and --dry-run
 * flags. db_path is driven only through TARNWICK_DB and HOME after EnvGuard clears the user's
 * settings. prepare_db_dir and open_store run inside a per-test temporary folder made by the
 * PrepareDbDir fixture. parse_db_options is given argument vectors and checked for the path, flag
 * and error text it returns. Together the tests pin down that only prepare_db_dir creates folders,
 * so a new location must be prepared before open_store.
 */
#include "cli/lib.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/cli/env_guard.hpp"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

TEST(DbPath, EnvironmentThenHome) {
  testing::EnvGuard env;
  env.clear_settings();
  struct Case {
    const char* name;
    std::optional<std::string> db;
    std::optional<std::string> home;
    std::string want;
  };
  // TARNWICK_DB is used word for word whenever it is set, even when it is empty or starts with a
  // tilde; only when it is unset does the path become HOME plus a fixed suffix.
  const Case cases[] = {
      {"TARNWICK_DB wins over HOME", "/tmp/x/a.db", "/home/u", "/tmp/x/a.db"},
      {"empty TARNWICK_DB is an empty path", "", "/home/u", ""},
      {"no tilde expansion", "~/mem.db", "/home/u", "~/mem.db"},
      {"default under HOME", std::nullopt, "/home/u", "/home/u/.local/share/tarnwick/causal.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard per case keeps that row's set and unset calls from carrying over into the next row.
    testing::EnvGuard inner;
    // A nullopt row means the variable is absent, which is not the same case as the empty-string
    // row.
    c.db ? inner.set("TARNWICK_DB", *c.db) : inner.unset("TARNWICK_DB");
    c.home ? inner.set("HOME", *c.home) : inner.unset("HOME");
    EXPECT_EQ(db_path(), c.want);
  }
}

// Without HOME (or with an empty one) the account database still names the home folder.
TEST(DbPath, HomeFromAccountDatabaseWhenHomeIsMissing) {
  testing::EnvGuard env;
  env.clear_settings();
  // The test needs the current user's account entry to build its expected path, hence the ASSERT.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string want = std::string(pw->pw_dir) + "/.local/share/tarnwick/causal.db";
  // An absent HOME and an empty HOME must both fall back to the account's home folder and give the
  // same path.
  env.unset("HOME");
  EXPECT_EQ(db_path(), want);
  env.set("HOME", "");
  EXPECT_EQ(db_path(), want);
}

// Each test gets its own folder under the temp directory, named from the process id and test name
// so concurrent runs and different tests do not collide.
class PrepareDbDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw_cli_lib_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything an earlier interrupted run left under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrepareDbDir, CreatesMissingAncestorsAndAcceptsExisting) {
  const fs::path db = root_ / "a" / "b" / "causal.db";
  ASSERT_TRUE(prepare_db_dir(db.string()).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  EXPECT_FALSE(fs::exists(db));  // only the folder; the database file is the store's business
  EXPECT_TRUE(prepare_db_dir(db.string()).ok());
  // A bare file name and an empty path have no parent folder to make; both must still succeed.
  EXPECT_TRUE(prepare_db_dir("causal.db").ok());
  EXPECT_TRUE(prepare_db_dir("").ok());
}

TEST_F(PrepareDbDir, ReportsTheOperatingSystemError) {
  // A regular file where a folder is expected makes creating root_/file/sub fail; the error is
  // that path followed by the system's message.
  std::ofstream(root_ / "file") << "x";
  Status st = prepare_db_dir((root_ / "file" / "sub" / "causal.db").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), (root_ / "file" / "sub").string() + ": Not a directory");
}

// Opening never creates the folder: a command that does not prepare it fails while it is missing.
TEST_F(PrepareDbDir, OpenStoreNeedsTheFolderAndOpensTheFileTwice) {
  const fs::path db = root_ / "missing" / "causal.db";
  auto missing = open_store(db.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  ASSERT_TRUE(prepare_db_dir(db.string()).ok());
  auto first = open_store(db.string());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = open_store(db.string());
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(fs::exists(db));
  // Two opens of one file give results holding different pool values.
  EXPECT_NE(first->pool, second->pool);
}

TEST(ParseDbOptions, ReadsLeftToRight) {
  testing::EnvGuard env;
  env.clear_settings();
  // This path applies only when no --db is given, as the first two rows show.
  env.set("TARNWICK_DB", "/default.db");
  const std::string usage = "Usage: tarnwick sleep [--db <PATH>] [--dry-run]";
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool dry_run;
    std::string error;
  };
  // Arguments are read left to right, so a later --db overrides an earlier one, and the word after
  // --db is the path even when it looks like a flag. A trailing --db has no path; --db=p and a
  // bare path are unknown flags. Every error ends with the usage text on its own line.
  const Case cases[] = {
      {{}, "/default.db", false, ""},
      {{"--dry-run"}, "/default.db", true, ""},
      {{"--db", "a", "--db", "b"}, "b", false, ""},
      {{"--db", "--dry-run"}, "--dry-run", false, ""},
      {{"--dry-run", "--db", "x.db"}, "x.db", true, ""},
      {{"--db"}, "", false, "--db requires a path\n" + usage},
      {{"--db=p"}, "", false, "unknown flag: --db=p\n" + usage},
      {{"some/path.db"}, "", false, "unknown flag: some/path.db\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse_db_options(c.args, usage);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->dry_run, c.dry_run);
  }
}

}  // namespace
}  // namespace tarnwick::cli

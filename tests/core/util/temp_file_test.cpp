#include "core/util/temp_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/cli/env_guard.hpp"
#include "tests/support/leftovers.hpp"

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-temp-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The names a killed writer with this pid left are passed over, never opened or removed.
TEST_F(TempFileTest, PassesOverNamesThatAreTaken) {
  auto planted = testing::plant_leftovers(dir_, "out.jsonl");
  ASSERT_GE(planted.size(), 9u);
  // A dangling link holds a name as well: the one this process tries next.
  const fs::path link = planted[planted.size() - 8];
  planted.erase(planted.end() - 8);
  fs::remove(link);
  fs::create_symlink(dir_ / "nowhere", link);

  auto created = create_temp_file(dir_, "out.jsonl", 0600);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  ::close(created->fd);
  EXPECT_EQ(created->path.parent_path(), dir_);
  EXPECT_EQ(created->path.filename().string().rfind("out.jsonl.tmp-" +
                                                    std::to_string(::getpid()) + "-", 0),
            0u);
  EXPECT_NE(created->path, link);
  EXPECT_EQ(std::count(planted.begin(), planted.end(), created->path), 0);
  struct stat st {};
  ASSERT_EQ(::stat(created->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(testing::leftovers_touched(planted), 0u);
}

TEST_F(TempFileTest, ErrorNamesTheFileThatCouldNotBeCreated) {
  { std::ofstream(dir_ / "file") << "x"; }
  struct Case {
    const char* name;
    fs::path dir;
    ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {"missing folder", dir_ / "missing", ErrorCode::kNotFound, "No such file or directory"},
      {"a file as folder", dir_ / "file", ErrorCode::kIo, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create_temp_file(c.dir, "config.json", 0600);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().code(), c.code);
    const std::string want = "cannot create " + (c.dir / "config.json.tmp-").string() +
                             std::to_string(::getpid()) + "-";
    EXPECT_EQ(created.error().message().rfind(want, 0), 0u) << created.error().message();
    EXPECT_EQ(created.error().to_string(), created.error().message() + ": " + c.text);
  }
}

// A name whose database companions exist (a killed writer's log) is passed over, and the
// companions are left as they were.
TEST_F(TempFileTest, DatabaseNamePassesOverLeftLogs) {
  auto probe = create_temp_file(dir_, "copy.db", 0600);
  ASSERT_TRUE(probe.ok());
  ::close(probe->fd);
  fs::remove(probe->path);
  const std::string name = probe->path.filename().string();
  const unsigned long long probed = std::stoull(name.substr(name.rfind('-') + 1));
  const std::string next = (dir_ / ("copy.db.tmp-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(probed + 1)))
                               .string();
  std::ofstream(next + "-wal") << "a log of another database";
  auto created = create_temp_database(dir_, "copy.db", 0600);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_NE(created->path.string(), next);
  EXPECT_FALSE(fs::exists(next));
  std::ifstream in(next + "-wal");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a log of another database");
}

// Every temp form is registered where it is made, so a signal that ends the process before it
// is renamed into place takes it along: a file by path and one made in a held folder, a database
// with what SQLite keeps beside it, and a folder with what it holds.
TEST_F(TempFileTest, EveryFormGoesWithAnInterruptingSignal) {
  const fs::path held = dir_ / "held";
  fs::create_directory(held);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    const InterruptCleanup cleanup;
    auto file = create_temp_file(dir_, "out.jsonl", 0600);
    const int folder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto at = create_temp_file_at(folder, held, "ref", 0600);
    auto db = create_temp_database(dir_, "copy.db", 0600);
    auto stage = TempDir::create(dir_, "stage");
    if (!file.ok() || !at.ok() || !db.ok() || !stage.ok()) ::_exit(8);
    std::ofstream(db->path.string() + "-wal") << "log";
    std::ofstream(stage->path() / "object") << "kept";
    ::raise(SIGTERM);
    ::_exit(9);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(fs::is_empty(held));
  fs::remove_all(held);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

// The folder form passes over a folder, a file and a link at the names a killed process with
// this pid would have used, takes none of them over and removes only the folder it made.
TEST_F(TempFileTest, FolderIsMadeAfreshAndOnlyItIsRemoved) {
  auto planted = testing::plant_leftovers(dir_, "stage");
  ASSERT_GE(planted.size(), 9u);
  // plant_leftovers names files "<prefix>.tmp-<pid>-<n>"; the folder form's names lack ".tmp",
  // so the same numbers are planted again under them as a folder, a file and a link.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::vector<fs::path> taken;
  for (const auto& p : planted) {
    std::string name = p.filename().string();
    name.replace(name.find(".tmp"), 4, "");
    taken.push_back(dir_ / name);
    switch (taken.size() % 3) {
      case 0: fs::create_directory(taken.back()); break;
      case 1: std::ofstream(taken.back()) << "mine"; break;
      default: fs::create_directory_symlink(elsewhere, taken.back());
    }
  }
  fs::path made;
  {
    auto dir = TempDir::create(dir_, "stage");
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    made = dir->path();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), made), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(made / "object") << "kept";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  for (size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(taken[i].string());
    EXPECT_TRUE(fs::exists(fs::symlink_status(taken[i])));
  }
  EXPECT_EQ(testing::leftovers_touched(planted), 0u);

  auto missing = create_temp_dir(dir_ / "missing", "stage");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message().rfind("cannot create " + (dir_ / "missing/stage-").string(), 0),
            0u);
}

// The temp folder is the first of TMPDIR, TMP, TEMP and TEMPDIR that is set and not empty, else
// /tmp; one that names no folder is said to be so, by its name and value.
TEST_F(TempFileTest, TempFolderNamesTheVariableThatNamesNoFolder) {
  tarnwick::testing::EnvGuard env;
  const std::string file = (dir_ / "a-file").string();
  std::ofstream(file) << "x";
  const std::string missing = (dir_ / "nowhere").string();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string folder;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"none", {}, "/tmp", ""},
      {"TMPDIR", {{"TMPDIR", dir_.string()}}, dir_.string(), ""},
      {"empty TMPDIR, then TMP", {{"TMPDIR", ""}, {"TMP", dir_.string()}}, dir_.string(), ""},
      {"missing", {{"TMPDIR", missing}}, "",
       "TMPDIR names no folder: " + missing + " (No such file or directory); point TMPDIR at a "
       "folder that exists, or unset it to use /tmp"},
      {"a file", {{"TEMP", file}}, "",
       "TEMP names no folder: " + file + " (Not a directory); point TEMP at a folder that "
       "exists, or unset it to use /tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) env.unset(name);
    for (const auto& [name, value] : c.vars) env.set(name, value);
    auto folder = temp_folder();
    if (c.folder.empty()) {
      ASSERT_FALSE(folder.ok());
      EXPECT_EQ(folder.error().code(), ErrorCode::kInvalidArgument);
      EXPECT_EQ(folder.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(folder.ok()) << folder.error().to_string();
      EXPECT_EQ(folder->string(), c.folder);
    }
  }
}

}  // namespace
}  // namespace tarnwick::util

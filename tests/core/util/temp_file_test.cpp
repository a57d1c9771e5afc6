#include "core/util/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

}  // namespace
}  // namespace tarnwick::util

#include "core/config/config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/fake_openai.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clear_model_env();
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() /
           ("tw_config_" + std::to_string(getpid()) + "_" + std::to_string(seq++));
    fs::create_directories(dir_);
    path_ = dir_ / "config.json";
    setenv("TARNWICK_CONFIG", path_.c_str(), 1);
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
  }
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    testing_support::clear_model_env();
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path path_;
  std::optional<std::string> saved_home_;
};

TEST_F(ConfigTest, FileContentsDecideWhichSettingsExist) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> api;
    std::optional<std::string> timeout;
  };
  const Case cases[] = {
      {"string and number", R"({"TARNWICK_LLM_API":"http://x","TARNWICK_HTTP_TIMEOUT_SECS":30})",
       "http://x", std::nullopt},
      {"later duplicate wins", R"({"TARNWICK_LLM_API":"a","TARNWICK_LLM_API":"b"})", "b",
       std::nullopt},
      {"empty value is a value", R"({"TARNWICK_LLM_API":""})", "", std::nullopt},
      {"escapes decoded", R"({"TARNWICK_LLM_API":"a\u00e9\n\"b"})", "a\xC3\xA9\n\"b", std::nullopt},
      {"other kinds ignored",
       R"({"TARNWICK_LLM_API":null,"x":[1,{"TARNWICK_LLM_API":"deep"}],"TARNWICK_HTTP_TIMEOUT_SECS":"9"})",
       std::nullopt, "9"},
      {"array", "[]", std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"whitespace", " \n\t", std::nullopt, std::nullopt},
      {"trailing text", R"({"TARNWICK_LLM_API":"a"} x)", std::nullopt, std::nullopt},
      {"two objects", R"({"TARNWICK_LLM_API":"a"}{})", std::nullopt, std::nullopt},
      {"trailing whitespace ok", "{\"TARNWICK_LLM_API\":\"a\"}\n\n", "a", std::nullopt},
      {"not utf-8", "{\"TARNWICK_LLM_API\":\"a\xFF\"}", std::nullopt, std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"TARNWICK_LLM_API\":\"a\"}", std::nullopt, std::nullopt},
      {"truncated", R"({"TARNWICK_LLM_API":"a")", std::nullopt, std::nullopt},
      {"too deep",
       R"({"TARNWICK_LLM_API":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / ("case" + std::to_string(i++) + ".json");
    write(p, c.text);
    setenv("TARNWICK_CONFIG", p.c_str(), 1);
    EXPECT_EQ(setting("TARNWICK_LLM_API"), c.api);
    EXPECT_EQ(setting("TARNWICK_HTTP_TIMEOUT_SECS"), c.timeout);
  }
}

// TARNWICK_CONFIG naming a folder: it opens, but reading it fails. Like any unreadable file it
// holds no settings, and no lookup fails.
TEST_F(ConfigTest, AFolderInPlaceOfTheFileHoldsNoSettings) {
  fs::create_directory(path_);
  EXPECT_EQ(file_values(), Values{});
  EXPECT_EQ(setting("TARNWICK_LLM_API"), std::nullopt);
}

TEST_F(ConfigTest, EnvironmentWinsOnlyWhenNonEmptyAndValidUtf8) {
  write(path_, R"({"TARNWICK_LLM_KEY":"from-file"})");
  EXPECT_EQ(setting("TARNWICK_LLM_KEY"), "from-file");
  setenv("TARNWICK_LLM_KEY", "", 1);
  EXPECT_EQ(setting("TARNWICK_LLM_KEY"), "from-file");
  setenv("TARNWICK_LLM_KEY", "bad\xC0\xAF", 1);
  EXPECT_EQ(setting("TARNWICK_LLM_KEY"), "from-file");
  setenv("TARNWICK_LLM_KEY", "from-env", 1);
  EXPECT_EQ(setting("TARNWICK_LLM_KEY"), "from-env");
  EXPECT_EQ(setting("TARNWICK_NOT_THERE"), std::nullopt);
}

TEST_F(ConfigTest, FileIsReadOncePerPathAndAgainWhenThePathChanges) {
  // Missing at first lookup: stays empty for this path even after the file appears.
  EXPECT_EQ(setting("TARNWICK_LLM_API"), std::nullopt);
  write(path_, R"({"TARNWICK_LLM_API":"one"})");
  EXPECT_EQ(setting("TARNWICK_LLM_API"), std::nullopt);

  // The same file spelled differently is the same path.
  const std::string spelled = dir_.string() + "//./config.json";
  setenv("TARNWICK_CONFIG", spelled.c_str(), 1);
  EXPECT_EQ(setting("TARNWICK_LLM_API"), std::nullopt);

  const fs::path other = dir_ / "other.json";
  write(other, R"({"TARNWICK_LLM_API":"two"})");
  setenv("TARNWICK_CONFIG", other.c_str(), 1);
  EXPECT_EQ(setting("TARNWICK_LLM_API"), "two");
  setenv("TARNWICK_CONFIG", path_.c_str(), 1);
  EXPECT_EQ(setting("TARNWICK_LLM_API"), "one");
  EXPECT_EQ(file_values(), (Values{{"TARNWICK_LLM_API", "one"}}));
}

TEST_F(ConfigTest, WriterRefreshIsSeenWithoutRereading) {
  write(path_, R"({"TARNWICK_LLM_API":"old"})");
  EXPECT_EQ(setting("TARNWICK_LLM_API"), "old");
  refresh_cache(path_, {{"TARNWICK_LLM_API", "new"}, {"TARNWICK_LLM_MODEL", "m"}});
  EXPECT_EQ(setting("TARNWICK_LLM_API"), "new");
  EXPECT_EQ(setting("TARNWICK_LLM_MODEL"), "m");
}

TEST_F(ConfigTest, PathFromConfigVariableOrHome) {
  setenv("TARNWICK_CONFIG", "rel/cfg.json", 1);
  EXPECT_EQ(config_path(), fs::path("rel/cfg.json"));
  unsetenv("TARNWICK_CONFIG");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(config_path(), fs::path("/home/someone/.local/share/tarnwick/config.json"));

  // Without a usable HOME the account database names the home folder.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path expected = fs::path(pw->pw_dir) / ".local/share/tarnwick/config.json";
  for (const char* home : {"", "\xFF"}) {
    setenv("HOME", home, 1);
    EXPECT_EQ(config_path(), expected);
  }
  unsetenv("HOME");
  EXPECT_EQ(config_path(), expected);
  setenv("TARNWICK_CONFIG", "", 1);
  EXPECT_EQ(config_path(), expected);
}

// A thread reading the file holds the cache's lock; a child forked meanwhile must still look
// settings up. The thread is held inside the read by a pipe with no data yet.
TEST_F(ConfigTest, AChildForkedWhileAThreadReadsTheFileLooksSettingsUp) {
  const fs::path fifo = dir_ / "config.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write(path_, R"({"TARNWICK_LLM_MODEL":"m"})");
  setenv("TARNWICK_CONFIG", fifo.c_str(), 1);
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)setting("TARNWICK_LLM_MODEL");
  });
  // Opening the write end succeeds only once the reader has the pipe open, inside the lock.
  int writer = -1;
  for (int i = 0; i < 1000 && writer < 0; ++i) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(writer, 0);
  // The fork waits until the reader is in read(2): just after its open it may still be allocating
  // the stream's buffer, and a child would inherit the allocator's lock held by a thread it lacks.
  const std::string syscall_file =
      "/proc/self/task/" + std::to_string(reader_tid.load()) + "/syscall";
  const std::string reading = std::to_string(SYS_read) + " ";
  bool in_read = false;
  for (int i = 0; i < 2000 && !in_read; ++i) {
    std::string line;
    std::getline(std::ifstream(syscall_file) >> std::ws, line);
    if (line.empty()) {  // the file cannot be read here: give the reader a moment instead
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      break;
    }
    in_read = line.rfind(reading, 0) == 0;
    if (!in_read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const pid_t child = fork();
  if (child == 0) {
    setenv("TARNWICK_CONFIG", path_.c_str(), 1);
    _exit(setting("TARNWICK_LLM_MODEL") == std::optional<std::string>("m") ? 0 : 1);
  }
  const int code = testing::wait_guarded(child, std::chrono::seconds(10));
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  ::close(writer);
  reader.join();
  EXPECT_EQ(code, 0) << "-2: the child hung on the inherited lock";
}

}  // namespace
}  // namespace tarnwick::config

#include "cli/commands/config_cmds.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run.hpp"
#include "core/config/config.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/leftovers.hpp"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

const char* const kAllowed =
    "TARNWICK_EMBED_API, TARNWICK_EMBED_KEY, TARNWICK_EMBED_MODEL, TARNWICK_LLM_API, "
    "TARNWICK_LLM_KEY, TARNWICK_LLM_MODEL, TARNWICK_HTTP_TIMEOUT_SECS, TARNWICK_HTTP_AUTH_TOKEN, "
    "TARNWICK_TOKENS_FILE";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run_cli(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    root_ = fs::temp_directory_path() /
            ("tw_cli_cfg_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    path_ = root_ / "nested" / "dir" / "config.json";
    env_.set("TARNWICK_CONFIG", path_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Everything in the config folder other than the config file itself.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    if (!fs::exists(path_.parent_path())) return out;
    for (const auto& e : fs::directory_iterator(path_.parent_path())) {
      if (e.path() != path_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  testing::EnvGuard env_;
  fs::path root_;
  fs::path path_;
};

TEST_F(ConfigCommands, WritesPairsInOrderWithPrivateModeAndRefreshesTheCache) {
  Outcome r = run_cli({"setconfig", "TARNWICK_LLM_MODEL=a=b", "TARNWICK_LLM_API=u",
                       "TARNWICK_LLM_API=v", "TARNWICK_EMBED_KEY="});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 4 key(s) to " + path_.string() + "\n");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(slurp(path_),
            "{\n  \"TARNWICK_LLM_API\": \"v\",\n  \"TARNWICK_LLM_MODEL\": \"a=b\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(strays().empty());

  // The lookup serves the written values from its cache: a change behind its back is not seen.
  spit(path_, R"({"TARNWICK_LLM_API": "changed behind our back"})");
  EXPECT_EQ(config::setting("TARNWICK_LLM_API"), "v");
  EXPECT_EQ(config::setting("TARNWICK_LLM_MODEL"), "a=b");
}

TEST_F(ConfigCommands, KeepsOtherMembersRemovesEmptyValuesAndEscapes) {
  fs::create_directories(path_.parent_path());
  spit(path_, R"({"OTHER": "kept", "TARNWICK_TENANT_POOL": 8, "TARNWICK_LLM_KEY": "old"})");
  ::chmod(path_.c_str(), 0644);
  Outcome r = run_cli({"setconfig", "TARNWICK_LLM_KEY=", "TARNWICK_LLM_MODEL=q\"\\\n\t\x01é"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(path_),
            "{\n  \"OTHER\": \"kept\",\n  \"TARNWICK_LLM_MODEL\": \"q\\\"\\\\\\n\\t\\u0001é\",\n"
            "  \"TARNWICK_TENANT_POOL\": 8\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing readable file is tightened too

  // Removing the last members leaves "{}".
  spit(path_, R"({"TARNWICK_LLM_KEY": "k"})");
  r = run_cli({"setconfig", "TARNWICK_LLM_KEY=", "TARNWICK_LLM_API="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 2 key(s) to " + path_.string() + "\n");
  EXPECT_EQ(slurp(path_), "{}");
  EXPECT_EQ(config::setting("TARNWICK_LLM_KEY"), std::nullopt);
}

TEST_F(ConfigCommands, ALinkedFileIsRewrittenWhereItLivesAndTheLinksStay) {
  // config.json -> ../../dotfiles/current.json -> tarnwick.json, as a dotfiles checkout links it.
  const fs::path dotfiles = root_ / "dotfiles";
  const fs::path real = dotfiles / "tarnwick.json";
  fs::create_directories(dotfiles);
  fs::create_directories(path_.parent_path());
  spit(real, R"({"OTHER": "kept", "TARNWICK_LLM_API": "old"})");
  fs::create_symlink("tarnwick.json", dotfiles / "current.json");
  fs::create_symlink("../../dotfiles/current.json", path_);

  Outcome r = run_cli({"setconfig", "TARNWICK_LLM_API=new"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 1 key(s) to " + path_.string() + "\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path_)));
  EXPECT_EQ(fs::read_symlink(path_), "../../dotfiles/current.json");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dotfiles / "current.json")));
  EXPECT_EQ(slurp(real), "{\n  \"OTHER\": \"kept\",\n  \"TARNWICK_LLM_API\": \"new\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 2);
  EXPECT_EQ(config::setting("TARNWICK_LLM_API"), "new");

  // A link whose file is not there yet: the file is made where the link points.
  fs::remove(real);
  r = run_cli({"setconfig", "TARNWICK_LLM_MODEL=m"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path_)));
  EXPECT_EQ(slurp(real), "{\n  \"TARNWICK_LLM_MODEL\": \"m\"\n}");
}

TEST_F(ConfigCommands, RefusalsLeaveTheFileUntouched) {
  fs::create_directories(path_.parent_path());
  const std::string original = R"({"TARNWICK_LLM_API": "keep"})";
  const std::string unknown_prefix = std::string("unknown config key ");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"setconfig", "LLM_MODEL=x"}, 1, unknown_prefix + "LLM_MODEL (allowed: " + kAllowed + ")\n"},
      {{"setconfig", "tarnwick_llm_model=x"},
       1,
       unknown_prefix + "tarnwick_llm_model (allowed: " + kAllowed + ")\n"},
      {{"setconfig", "TARNWICK_LLM_API=ok", "TARNWICK_DB=x"},
       1,
       unknown_prefix + "TARNWICK_DB (allowed: " + kAllowed + ")\n"},
      {{"setconfig", "=x"}, 2, "invalid KEY=VALUE pair: =x\n"},
      {{"setconfig", "TARNWICK_LLM_API=ok", "novalue"}, 2, "invalid KEY=VALUE pair: novalue\n"},
      {{"setconfig", "TARNWICK_LLM_MODEL=\xff"},
       1,
       "TARNWICK_LLM_MODEL value is not valid UTF-8\n"},
      {{"setconfig", "TARNWICK_LLM_API=ok", "TARNWICK_LLM_KEY=caf\xe9"},
       1,
       "TARNWICK_LLM_KEY value is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    spit(path_, original);
    Outcome r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(slurp(path_), original);
    EXPECT_TRUE(strays().empty());
  }
  // Refused before anything is written: not even the config's folder is made.
  fs::remove_all(root_ / "nested");
  EXPECT_EQ(run_cli({"setconfig", "TARNWICK_LLM_MODEL=caf\xe9"}).code, 1);
  EXPECT_FALSE(fs::exists(root_ / "nested"));
}

TEST_F(ConfigCommands, WithoutPairsPrintsUsageAndExitsTwo) {
  Outcome r = run_cli({"setconfig"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "setconfig needs at least one KEY=VALUE pair\n"
            "tarnwick \xE2\x80\x94 config management\n"
            "USAGE:\n"
            "  tarnwick setconfig KEY=VALUE [KEY=VALUE...]   write config keys (empty VALUE "
            "deletes)\n"
            "  tarnwick getconfig                            list configured values (*_KEY / "
            "*_TOKEN masked)\n"
            "  tarnwick config-path                          print the config file path\n"
            "Config file: $TARNWICK_CONFIG or ~/.local/share/tarnwick/config.json\n"
            "Process env vars always override the file.\n");
  EXPECT_FALSE(fs::exists(path_));
}

// A file we cannot read or parse may hold settings we would silently drop: refuse to write.
TEST_F(ConfigCommands, RefusesToReplaceAFileItCannotRead) {
  fs::create_directories(path_.parent_path());
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "TARNWICK_LLM_API=http://x\n"},
      {"array", "[]"},
      {"null", "null"},
      {"trailing text", R"({"a": "b"} x)"},
      {"invalid UTF-8", "{\"a\": \"\xff\"}"},
      {"deeply nested", std::string(500, '[') + std::string(500, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_, c.content);
    Outcome r = run_cli({"setconfig", "TARNWICK_LLM_API=new"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("parse " + path_.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(slurp(path_), c.content);
    EXPECT_TRUE(strays().empty());
  }

  // A whitespace-only file holds nothing to lose.
  spit(path_, " \n");
  EXPECT_EQ(run_cli({"setconfig", "TARNWICK_LLM_API=new"}).code, 0);
  EXPECT_EQ(slurp(path_), "{\n  \"TARNWICK_LLM_API\": \"new\"\n}");

  // A folder in the file's place cannot be read.
  fs::remove(path_);
  fs::create_directories(path_);
  Outcome r = run_cli({"setconfig", "TARNWICK_LLM_API=new"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "read " + path_.string() + ": Is a directory\n");
}

TEST_F(ConfigCommands, ReportsFolderAndWriteFailures) {
  spit(root_ / "plain", "x");
  env_.set("TARNWICK_CONFIG", (root_ / "plain" / "sub" / "config.json").string());
  Outcome r = run_cli({"setconfig", "TARNWICK_LLM_API=u"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "mkdir " + (root_ / "plain" / "sub").string() + ": Not a directory\n");

  // The file's folder exists but cannot take a new entry.
  if (geteuid() != 0) {
    fs::create_directories(root_ / "ro");
    ::chmod((root_ / "ro").c_str(), 0555);
    env_.set("TARNWICK_CONFIG", (root_ / "ro" / "config.json").string());
    r = run_cli({"setconfig", "TARNWICK_LLM_API=u"});
    EXPECT_EQ(r.code, 1);
    // The error names the file that could not be made: the temp file beside the settings file.
    const std::string file = (root_ / "ro" / "config.json").string();
    EXPECT_EQ(r.err.rfind("write " + file + ": cannot create " + file + ".tmp-", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind(": ")), ": Permission denied\n");
    ::chmod((root_ / "ro").c_str(), 0755);
  }
}

// A killed setconfig whose pid this process has now (pid 1 in a container, run after run) left
// its temp files beside the settings file: the write passes over them and leaves them alone.
TEST_F(ConfigCommands, PassesOverTempFilesLeftBehind) {
  fs::create_directories(path_.parent_path());
  const auto planted = testing::plant_leftovers(path_.parent_path(), "config.json");
  ASSERT_FALSE(planted.empty());
  Outcome r = run_cli({"setconfig", "TARNWICK_LLM_API=u"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(path_), "{\n  \"TARNWICK_LLM_API\": \"u\"\n}");
  EXPECT_EQ(testing::leftovers_touched(planted), 0u);
  EXPECT_EQ(strays().size(), planted.size());
}

TEST_F(ConfigCommands, GetconfigListsEffectiveValuesWithSecretsMasked) {
  fs::create_directories(path_.parent_path());
  spit(path_, R"({"TARNWICK_LLM_KEY": "file-secret-value", "TARNWICK_LLM_API": "http://file",
                  "TARNWICK_HTTP_AUTH_TOKEN": "tok",
                  "TARNWICK_EMBED_KEY": "sk-0123456789abcdef"})");
  env_.set("TARNWICK_LLM_KEY", "env-secret-value");
  env_.set("TARNWICK_LLM_MODEL", "");  // empty does not count as set
  Outcome r = run_cli({"getconfig", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "config file: " + path_.string() +
                       "\n"
                       "TARNWICK_EMBED_API=(unset)\n"
                       "TARNWICK_EMBED_KEY=sk-0***\n"
                       "TARNWICK_EMBED_MODEL=(unset)\n"
                       "TARNWICK_LLM_API=http://file\n"
                       "TARNWICK_LLM_KEY=env-***\n"
                       "TARNWICK_LLM_MODEL=(unset)\n"
                       "TARNWICK_HTTP_TIMEOUT_SECS=(unset)\n"
                       "TARNWICK_HTTP_AUTH_TOKEN=***\n"
                       "TARNWICK_TOKENS_FILE=(unset)\n");
}

TEST(ConfigDisplay, MasksSecretsAndShowsNothingOfShortOnes) {
  struct Case {
    const char* key;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"TARNWICK_LLM_KEY", "abc", "***"},
      {"TARNWICK_LLM_KEY", "", "***"},
      {"TARNWICK_LLM_KEY", "abcdefghijk", "***"},        // 11 characters
      {"TARNWICK_LLM_KEY", "abcdefghijkl", "abcd***"},   // 12 characters
      // Counted in characters, not bytes.
      {"TARNWICK_HTTP_AUTH_TOKEN", "ééééééééééééé", "éééé***"},
      {"TARNWICK_LLM_API", "abc", "abc"},
      // A URL's user:password never shows; the rest of it does.
      {"TARNWICK_LLM_API", "https://bob:s3cret@llm.example:8443/v1?x=1",
       "https://***@llm.example:8443/v1?x=1"},
      {"TARNWICK_LLM_API", "http://token@host/", "http://***@host/"},
      {"TARNWICK_LLM_API", "http://host/a@b", "http://host/a@b"},
      {"TARNWICK_LLM_API", "http://localhost:11434", "http://localhost:11434"},
      {"TARNWICK_HTTP_TIMEOUT_SECS", "30", "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(display_value(c.key, c.value), c.want);
  }
}

TEST(ConfigPathCommand, FollowsTarnwickConfigElseHome) {
  testing::EnvGuard env;
  env.clear_settings();
  env.set("HOME", "/home/someone");
  env.set("TARNWICK_CONFIG", "");
  Outcome r = run_cli({"config-path", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "/home/someone/.local/share/tarnwick/config.json\n");
  env.set("TARNWICK_CONFIG", "rel/cfg.json");
  EXPECT_EQ(run_cli({"config-path"}).out, "rel/cfg.json\n");
}

}  // namespace
}  // namespace tarnwick::cli

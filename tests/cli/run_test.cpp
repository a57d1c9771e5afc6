#include "cli/run.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/env_guard.hpp"

namespace tarnwick::cli {
namespace {

// A reader that stops early ends the process through SIGPIPE, silently, even when the process
// started with the signal ignored (as a Python parent leaves it).
TEST(Run, ClosedOutputPipeEndsTheProcessQuietly) {
  testing::EnvGuard env;
  env.clear_settings();
  env.set("TARNWICK_CONFIG", "/nonexistent/tarnwick-test/config.json");
  int out_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  ::close(out_pipe[0]);  // nobody will ever read standard output
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    const int code = run({"getconfig"});
    ::_exit(code == 0 ? 100 : 101);  // reached only if the write did not end the process
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(err, "");
}

TEST(Run, ConfigWordsCountOnlyAsFirstArgument) {
  testing::EnvGuard env;
  env.clear_settings();
  std::ostringstream out;
  std::ostringstream err;
  // "setconfig" after another word goes to the dispatcher: here the help command, which ignores
  // its arguments.
  EXPECT_EQ(run({"help", "setconfig"}, out, err), 0);
  EXPECT_EQ(out.str().rfind("tarnwick \xE2\x80\x94 CLI and MCP server\n", 0), 0u);
  EXPECT_EQ(err.str(), "");
}

// Every failure to open, read or write a file says which file it was.
TEST(Run, FileErrorsNameTheirFile) {
  testing::EnvGuard env;
  env.clear_settings();
  env.set("TARNWICK_CONFIG", "/nonexistent/tarnwick-test/config.json");
  char tmpl[] = "/tmp/tw-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string junk = (dir / "junk.db").string();
  std::ofstream(junk) << std::string(4096, 'x');
  const std::string db = (dir / "causal.db").string();
  const std::string no_folder = (dir / "none" / "causal.db").string();
  const std::string missing = (dir / "missing.jsonl").string();
  const std::string unwritable = (dir / "none" / "out.jsonl").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string db;  // TARNWICK_DB
    std::string error;
  } cases[] = {
      {"stats without the folder", {"stats"}, no_folder,
       no_folder + ": unable to open database file"},
      {"stdio server on another kind of file", {}, junk, junk + ": file is not a database"},
      {"import of a missing file", {"import", missing}, db,
       missing + ": No such file or directory"},
      {"export into a missing folder", {"export", unwritable}, db,
       unwritable + ": No such file or directory"},
      {"migrate of another kind of file", {"migrate", "--db", junk}, db,
       junk + ": file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TARNWICK_DB", c.db);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(c.args, out, err), 1);
    EXPECT_NE(err.str().find(c.error + "\n"), std::string::npos) << err.str();
  }
  std::ifstream in(junk);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
  std::filesystem::remove_all(dir);
}

// A migrate that cannot write (here every file may hold no byte, as on a full disk) names the
// file and removes the empty one it created; a file that was there before stays.
TEST(Run, MigrateThatCannotWriteLeavesNoEmptyFileBehind) {
  testing::EnvGuard env;
  env.clear_settings();
  env.set("TARNWICK_CONFIG", "/nonexistent/tarnwick-test/config.json");
  char tmpl[] = "/tmp/tw-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string fresh = (dir / "fresh.db").string();
  const std::string users = (dir / "users.db").string();
  std::ofstream(users).close();
  for (const std::string& path : {fresh, users}) {
    SCOPED_TRACE(path);
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(err_pipe[0]);
      std::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit none {0, 0};
      if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(100);
      std::ostringstream out;
      std::ostringstream err;
      const int code = run({"migrate", "--db", path}, out, err);
      const std::string text = err.str();
      if (::write(err_pipe[1], text.data(), text.size()) < 0) ::_exit(101);
      ::_exit(code);
    }
    ::close(err_pipe[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, n);
    ::close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(fresh + suffix)) << suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(users));
  EXPECT_EQ(std::filesystem::file_size(users), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::cli

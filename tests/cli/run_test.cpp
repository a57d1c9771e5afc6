#include "cli/run.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <sstream>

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

}  // namespace
}  // namespace tarnwick::cli

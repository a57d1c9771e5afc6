#include "cli/run.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/env_guard.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli {
namespace {

// A command's surroundings in a test: none of the user's settings, a config file that does not
// exist, and a fresh folder under /tmp (empty when none could be made), removed at the end.
struct Scratch {
  Scratch() {
    env.clear_settings();
    env.set("TARNWICK_CONFIG", "/nonexistent/tarnwick-test/config.json");
    char tmpl[] = "/tmp/tw-run-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  testing::EnvGuard env;
  std::filesystem::path dir;
};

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
  Scratch scratch;
  testing::EnvGuard& env = scratch.env;
  const std::filesystem::path& dir = scratch.dir;
  ASSERT_FALSE(dir.empty());
  const std::string junk = (dir / "junk.db").string();
  std::ofstream(junk) << std::string(4096, 'x');
  const std::string db = (dir / "causal.db").string();
  const std::string no_folder = (dir / "none" / "causal.db").string();
  const std::string missing = (dir / "missing.jsonl").string();
  const std::string unwritable = (dir / "none" / "out.jsonl").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string db;     // TARNWICK_DB
    std::string names;  // the file or files named, in order
    std::string cause;
  } cases[] = {
      {"stats without the folder", {"stats"}, no_folder, no_folder, "unable to open database file"},
      {"stdio server on another kind of file", {}, junk, junk, "file is not a database"},
      {"import of a missing file", {"import", missing}, db, missing, "No such file or directory"},
      {"export into a missing folder",
       {"export", unwritable},
       db,
       unwritable,
       "No such file or directory"},
      {"migrate of another kind of file",
       {"migrate", "--db", junk},
       db,
       junk,
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TARNWICK_DB", c.db);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(c.args, out, err), 1);
    const std::string e = err.str();
    const size_t named = e.find(c.names);
    ASSERT_NE(named, std::string::npos) << e;
    const std::string line = e.substr(named, e.find('\n', named) + 1 - named);
    EXPECT_TRUE(line.ends_with(": " + c.cause + "\n")) << e;
  }
  std::ifstream in(junk);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

// What `tarnwick migrate --db path` printed on standard error and its exit code, run in a forked
// child whose files may grow to `max_file_bytes` at most: writes past that fail, as on a full disk.
struct ChildRun {
  int code = -1;
  std::string err;
};

ChildRun migrate_with_file_limit(const std::string& path, rlim_t max_file_bytes) {
  ChildRun result;
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err_pipe[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {max_file_bytes, max_file_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
    std::ostringstream out;
    std::ostringstream err;
    const int code = run({"migrate", "--db", path}, out, err);
    const std::string text = err.str();
    if (::write(err_pipe[1], text.data(), text.size()) < 0) ::_exit(101);
    ::_exit(code);
  }
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  char buf[256];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) result.err.append(buf, n);
  ::close(err_pipe[0]);
  result.code = testing::wait_guarded(pid, std::chrono::seconds(120));
  return result;
}

// A migrate that cannot write (here every file may hold no byte, as on a full disk) names the
// file and removes the empty one it created; a file that was there before stays.
TEST(Run, MigrateThatCannotWriteLeavesNoEmptyFileBehind) {
  Scratch scratch;
  const std::filesystem::path& dir = scratch.dir;
  ASSERT_FALSE(dir.empty());
  const std::string fresh = (dir / "fresh.db").string();
  const std::string users = (dir / "users.db").string();
  std::ofstream(users).close();
  for (const std::string& path : {fresh, users}) {
    SCOPED_TRACE(path);
    const ChildRun got = migrate_with_file_limit(path, 0);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err.rfind(path + ": ", 0), 0u) << got.err;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(fresh + suffix)) << suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(users));
  EXPECT_EQ(std::filesystem::file_size(users), 0u);
}

// A store of the old layout: rollback journal, no user_version, `edges` decision → outcome edges.
void make_old_layout_store(const std::string& path, int edges) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = fmt::format(
      "CREATE TABLE chunks (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at INTEGER NOT NULL);"
      "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " from_id TEXT NOT NULL REFERENCES chunks(id), to_id TEXT NOT NULL REFERENCES chunks(id),"
      " relation TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 0.5,"
      " discovered_by TEXT NOT NULL DEFAULT 'llm_inferred', task_tag TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
      " INSERT INTO chunks SELECT 'd' || i, 'put a cache in front of service ' || i || "
      " ' and retry its calls twice', 1000 + i FROM n"
      " UNION ALL SELECT 'o' || i, 'latency of service ' || i || ' fell by a third', 1000 + i FROM n;"
      "INSERT INTO causal_edges (from_id, to_id, relation)"
      " SELECT 'd' || substr(id, 2), id, 'caused' FROM chunks WHERE id LIKE 'o%';",
      edges);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A migrate of an old-layout store that runs out of room part way rolls back before it returns:
// the file is byte for byte as it was and no journal stays (a hot journal would keep the disk
// full, and deleting it as a leftover would corrupt the store).
TEST(Run, MigrateThatFailsPartWayLeavesTheStoreAsItWas) {
  Scratch scratch;
  const std::filesystem::path& dir = scratch.dir;
  ASSERT_FALSE(dir.empty());
  const std::string original = (dir / "original.db").string();
  make_old_layout_store(original, 3000);
  const std::string before = file_bytes(original);
  ASSERT_GT(before.size(), 512u << 10);

  {
    SCOPED_TRACE("files may not grow past 64 KiB more than the store");
    const std::string path = (dir / "limited.db").string();
    std::filesystem::copy_file(original, path);
    const ChildRun got = migrate_with_file_limit(path, before.size() + (64u << 10));
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err.rfind(path + ": ", 0), 0u) << got.err;
    EXPECT_TRUE(file_bytes(path) == before) << std::filesystem::file_size(path);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
  {
    SCOPED_TRACE("a 2 MiB tmpfs");
    testing::SmallTmpfs disk(dir / "small", 2 << 20);
    if (disk.mounted()) {
      const std::string path = (dir / "small" / "full.db").string();
      std::filesystem::copy_file(original, path);
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(run({"migrate", "--db", path}, out, err), 1);
      EXPECT_EQ(err.str(), path + ": database or disk is full\n");
      EXPECT_TRUE(file_bytes(path) == before) << std::filesystem::file_size(path);
      EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    } else {
      std::cerr << "(no tmpfs could be mounted here: " << disk.why_not()
                << "; the file-size limit stands in for a full disk)\n";
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli

// What the tests of `sleep` and of its restore share: stores made straight in their tables, short
// views of what a store holds, and a fixture with a private folder and settings. Test threads only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "cli/commands/misc/sleep.hpp"
#include "core/store/pool.hpp"
#include "tests/cli/env_guard.hpp"

namespace tarnwick::cli::commands::misc {

namespace fs = std::filesystem;

inline std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

inline void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// What a store holds, in short: its live edges with their confidences and its chunks.
inline std::string contents(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT (SELECT count(*) FROM chunks), count(*), total(confidence)"
                       " FROM causal_edges WHERE valid_to IS NULL",
                       -1, &stmt, nullptr);
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out = fmt::format("{} chunks, {} edges, confidence {}", sqlite3_column_int64(stmt, 0),
                        sqlite3_column_int64(stmt, 1), sqlite3_column_double(stmt, 2));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// The first answer of `PRAGMA integrity_check`.
inline std::string integrity(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// A store of `edges` decisions, each with its own outcome, written straight into its tables.
inline void make_store(const fs::path& db, int edges) {
  ASSERT_TRUE(store::open_file(db.string()).ok());
  exec_sql(db, fmt::format(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
                   " INSERT INTO chunks (id, text, created_at)"
                   " SELECT 'd' || i, 'put a cache in front of service ' || i, 1000 + i FROM n"
                   " UNION ALL SELECT 'o' || i, 'latency of service ' || i || ' fell', 1000 + i"
                   " FROM n;"
                   "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag,"
                   " event_time, discovered_at)"
                   " SELECT 'd' || substr(id, 2), id, 'caused', 0.5, 'ops', 1000, 1000"
                   " FROM chunks WHERE id LIKE 'o%';",
                   edges));
}

struct Ran {
  CommandResult result = 0;
  std::string out;
  std::string err;
};

inline Ran run_sleep(const Args& args) {
  std::ostringstream out;
  std::ostringstream err;
  Ran ran;
  ran.result = sleep(args, out, err);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// Runs `sql` on `db` with its log kept (WAL, never folded in), then copies `db` and its log to
// `to` as a writer that died would leave them (no index beside them).
inline void leave_in_log(const fs::path& db, const std::string& sql, const fs::path& to) {
  sqlite3* live = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &live), SQLITE_OK);
  const int rc =
      sqlite3_exec(live, ("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + sql).c_str(),
                   nullptr, nullptr, nullptr);
  for (const char* suffix : {"", "-wal"}) {
    fs::copy_file(db.string() + suffix, to.string() + suffix);
  }
  sqlite3_close(live);
  ASSERT_EQ(rc, SQLITE_OK);
}

// leave_in_log after writing 2000 chunks that then live only in the log.
inline void leave_pages_in_log(const fs::path& db, const fs::path& to) {
  leave_in_log(db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
               " WHERE i < 2000) INSERT INTO chunks (id, text, created_at)"
               " SELECT 'late' || i, 'written while the store was in use', 5000 FROM n;",
               to);
  ASSERT_GT(fs::file_size(to.string() + "-wal"), 4096u);
}

// A child that holds the store `db` locked as a writer in a rollback-journal transaction does
// (the store is put in that mode first), until release() or this goes.
class LockedByAWriter {
 public:
  explicit LockedByAWriter(const fs::path& db) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(go_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      sqlite3* handle = nullptr;
      if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK ||
          sqlite3_exec(handle, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                       nullptr) != SQLITE_OK) {
        ::_exit(1);
      }
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      (void)::read(go_[0], &byte, 1);  // a byte, not the end: later children share the pipe
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockedByAWriter() { release(); }
  LockedByAWriter(const LockedByAWriter&) = delete;
  LockedByAWriter& operator=(const LockedByAWriter&) = delete;

  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    const char byte = 1;
    (void)::write(go_[1], &byte, 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(go_[0]);
    ::close(go_[1]);
    pid_ = -1;
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// Runs `sleep <args>` in a child, which exits 0 where it succeeds and 1 (its error on standard
// error, which goes to `err` when given) where it fails.
inline pid_t start_sleep(const Args& args, int err_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  std::ostringstream out;
  std::ostringstream err;
  const CommandResult result = sleep(args, out, err);
  if (!result.ok()) ::dprintf(2, "%s\n", result.error().to_string().c_str());
  ::_exit(result.ok() && *result == 0 ? 0 : 1);
}

// Waits, up to 30 s, until the process `pid` sleeps with `path` open: a restore waiting for the
// locks of its source. False at once should it end.
inline bool sleeps_with_open(pid_t pid, const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const fs::path fds = fmt::format("/proc/{}/fd", pid);
  while (std::chrono::steady_clock::now() < deadline) {
    bool open = false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      open |= fs::read_symlink(fd.path(), ec) == path;
    }
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const size_t end = line.rfind(')');
    if (end == std::string::npos || line.compare(end, 4, ") Z ") == 0) return false;
    if (open && line.compare(end, 4, ") S ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SleepCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    env_.set("TARNWICK_CONFIG", "/nonexistent/tarnwick-test/config.json");
    char tmpl[] = "/tmp/tw-sleep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  testing::EnvGuard env_;
  fs::path dir_;
};

}  // namespace tarnwick::cli::commands::misc

// A fixture for the sync commands' tests: stores in a fresh temp folder, each named by a short
// name, with one-line helpers to commit a lesson and to read a store back. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/git/sync.hpp"
#include "cli/commands/io/import.hpp"
#include "core/store/pool.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::git {

using Cmd = CommandResult (*)(const Args&, std::ostream&, std::ostream&);

// Runs a command: its output, or "error: " and its error's chain.
inline std::string run_command(Cmd cmd, const Args& args, std::string* err_text = nullptr) {
  std::ostringstream out, err;
  auto r = cmd(args, out, err);
  if (err_text != nullptr) *err_text = err.str();
  if (!r.ok()) return "error: " + r.error().to_string();
  return out.str();
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    env_.set("HOME", dir_.path().string());
  }

  std::string db(const std::string& name) const { return dir_.file(name + ".db"); }
  std::filesystem::path state(const std::string& name) const { return state_dir(db(name)); }

  std::string run(Cmd cmd, Args args) { return run_command(cmd, args, &last_err_); }

  // Adds one edge to the store `name` (created when missing) and commits it.
  void lesson(const std::string& name, const std::string& text) {
    {
      auto store = store::open_file(db(name));
      ASSERT_TRUE(store.ok());
      const std::string line =
          "{\"type\":\"chunk\",\"id\":\"a\",\"text\":\"" + text + " decision\"}\n" +
          "{\"type\":\"chunk\",\"id\":\"b\",\"text\":\"" + text + " outcome\"}\n" +
          "{\"type\":\"edge\",\"from_id\":\"a\",\"to_id\":\"b\",\"relation\":\"caused\"}\n";
      ASSERT_TRUE(io::import_jsonl(*store, line, std::nullopt, false, false).ok());
    }
    const std::string out = run(commit, {"-m", text, "--db", db(name)});
    ASSERT_EQ(out.rfind("commit ", 0), 0u) << out;
  }

  // The number of edges of the store at `path`.
  static int64_t edges_at(const std::string& path) {
    auto store = store::open_file(path);
    auto conn = store::checkout_connection(*store);
    auto stmt = (*conn)->prepare_uncached("SELECT COUNT(*) FROM causal_edges");
    (void)stmt->step();
    return stmt->int64_at(0);
  }
  int64_t edges(const std::string& name) { return edges_at(db(name)); }

  std::string head(const std::string& name) { return read_head(state(name))->value_or(""); }

  // The store's full export (invalidated records included) as one text.
  std::string export_of(const std::string& name) {
    auto store = store::open_file(db(name));
    auto snap = snapshot_records(*store);
    std::string out;
    for (std::string_view piece : snap->records()) out += piece;
    return out;
  }

  static std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  tarnwick::testing::EnvGuard env_;
  store::testing::TempDir dir_;
  std::string last_err_;
};

}  // namespace tarnwick::cli::commands::git

#include "cli/commands/misc/dispatch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/commands/misc/agent_kind.hpp"
#include "cli/commands/misc/usage.hpp"
#include "cli/run.hpp"
#include "tests/cli/env_guard.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// Typed out independently of the program's copy, so a slip in either shows up.
const char* const kExpectedUsage =
    "tarnwick \xE2\x80\x94 CLI and MCP server\n"
    "\n"
    "Usage: tarnwick [COMMAND] [ARGS]\n"
    "\n"
    "Server modes (default: MCP over stdio):\n"
    "  (no args)              MCP server via stdio\n"
    "  http [--port N] [--host H]  MCP server over HTTP\n"
    "                           (set TARNWICK_HTTP_AUTH_TOKEN to\n"
    "                            protect /metrics and /debug/*)\n"
    "\n"
    "Configuration:\n"
    "  setconfig K=V [K=V...] write config keys (empty value deletes)\n"
    "  getconfig             list configured values (*_KEY / *_TOKEN masked)\n"
    "  config-path           print the config file path\n"
    "\n"
    "Extraction & maintenance:\n"
    "  extract <session-dir>   one-shot extraction from session logs\n"
    "  judge <session-dir>    extract + LLM judge\n"
    "  reasoning <session-dir> extract reasoning-level decisions via LLM\n"
    "  distill <session.json|dir> [--dry-run]  LLM distill into all memory layers\n"
    "  link                   connect flat decisions into multi-hop chains\n"
    "  sleep [--db P] [--dry-run]   offline consolidation cycle\n"
    "  restore <edge_id> [--db P]   roll back a supersession\n"
    "  novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid]\n"
    "  migrate [--db P]       schema migration check\n"
    "  embed [--db P] [--limit N]   backfill edge embeddings\n"
    "  polarity [--db P] [--limit N]  backfill outcome polarity\n"
    "  resolve-updates        LLM update-resolver for falsified lessons\n"
    "  refute                 graph-structural refutation on all edges\n"
    "  drift [--json] [--days N]  long-horizon drift report (bias/trend/propagation)\n"
    "  stats [--db P]         store overview (size, layers, recency)\n"
    "\n"
    "Share & export:\n"
    "  export <file.jsonl>    share tarnwick across agents\n"
    "  import <file.jsonl>    import shared tarnwick\n"
    "  wiki [--out dir] [--format obsidian|html]  export as vault/HTML graph\n"
    "\n"
    "Memory git sync (snapshot versioning + cross-location sync):\n"
    "  commit -m <msg>       snapshot the whole store (full truth incl.\n"
    "                         invalidated; originals kept, no redact)\n"
    "  log [--oneline]       walk the commit chain (no DB open)\n"
    "  push [<remote|path>]  upload local commits (fast-forward checked)\n"
    "  pull [<remote|path>]  import remote commits (idempotent)\n"
    "  clone <path|remote>   fresh DB from a remote + set origin\n"
    "  checkout <hash|HEAD|HEAD~N>  hard-reset DB to a snapshot\n"
    "  remote add|list|remove <name> [<path>]  named remotes\n"
    "  cloud register <agent_id> <server-url>  mint agent token + save remote\n"
    "  cloud list <server-url>                 list registered agents\n"
    "  cloud revoke <agent_id> <server-url>    revoke agent token\n"
    "  session-commit [<session>] [--push R]    snapshot + push a session's\n"
    "                                          lessons (auto-commit hook)\n"
    "    (state in <db>.vq/; commits are sha256 content-addressed)\n"
    "\n"
    "Benchmarks:\n"
    "  bench-compaction       compaction-degradation bench\n"
    "  bench-agent            ablation with/without tarnwick\n"
    "  bench-tokens           token-efficiency benchmark\n"
    "\n"
    "DB: $TARNWICK_DB, default ~/.local/share/tarnwick/causal.db\n";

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

TEST(Usage, IsTheFiftyNineLineTextByteForByte) {
  EXPECT_EQ(kUsage, kExpectedUsage);
  size_t lines = 0;
  for (char c : kUsage) lines += c == '\n';
  EXPECT_EQ(lines, 59u);
}

TEST(Dispatch, HelpWordsPrintUsageOnlyAsFirstArgument) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help"},
                                        {"-h"},
                                        {"--help"},
                                        {"help", "stats", "--bogus"},
                                        {"help", "setconfig"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = run_cli(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kExpectedUsage);
    EXPECT_EQ(r.err, "");
  }
}

// Each wired command receives the arguments after its word and its errors reach the entry.
TEST(Dispatch, TellsWhichArgumentsStartAServer) {
  struct Case {
    Args args;
    bool server;
  };
  const Case cases[] = {
      {{}, true},           {{"http", "--port", "1"}, true}, {{"HELP"}, true},
      {{"whatever"}, true}, {{"embed"}, false},              {{"link"}, false},
      {{"drift"}, false},   {{"setconfig", "A=b"}, false},   {{"help"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    EXPECT_EQ(starts_server(c.args), c.server);
  }
}

TEST(Dispatch, RunsWiredCommandsWithTheirOwnArguments) {
  Outcome r = run_cli({"embed", "--bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "unknown flag: --bogus\nUsage: tarnwick embed [--db <PATH>] [--limit N] [--facts]\n");
}

// link and refute open their database without preparing its folder, so with that folder
// missing both fail; link alone reads a --db option and opens that database instead.
TEST(Dispatch, LinkOpensItsDbOptionAndRefuteTheDefaultDatabase) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tw_cli_dispatch_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  testing::EnvGuard env;
  env.clear_settings();
  env.set("TARNWICK_DB", (root / "missing" / "causal.db").string());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "extra"}, std::vector<std::string>{"refute"}}) {
    SCOPED_TRACE(args.front());
    Outcome r = run_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root / "missing"));
  }

  // The linker's own refusal of an empty store shows that it reached the named database.
  Outcome linked = run_cli({"link", "--db", (root / "x.db").string(), "extra"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "No edges. Run `extract` or `reasoning` first.\n");
  EXPECT_TRUE(fs::exists(root / "x.db"));
  EXPECT_FALSE(fs::exists(root / "missing"));

  Outcome missing = run_cli({"link", "--db", (root / "x.db").string(), "--db"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "--db requires a path\n");
  fs::remove_all(root);
}

// An empty database path, from --db or from TARNWICK_DB, stops every command that uses a
// database before it writes anything: nothing appears in the working folder or the remote.
TEST(Dispatch, RefusesAnEmptyDatabasePathBeforeWritingAnything) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tw_cli_empty_db_" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path work = root / "work";
  const fs::path remote = root / "remote";
  fs::create_directories(work);
  fs::create_directories(remote);
  testing::EnvGuard env;
  env.clear_settings();
  env.set("TARNWICK_CONFIG", (root / "config.json").string());
  env.set("HOME", (root / "home").string());
  const fs::path cwd = fs::current_path();
  fs::current_path(work);

  struct Case {
    Args args;
    bool has_db_option;
  };
  const Case cases[] = {
      {{"remote", "add", "origin", remote.string()}, true},
      {{"remote", "list"}, true},
      {{"pull", remote.string()}, true},
      {{"push", remote.string()}, true},
      {{"clone", remote.string()}, true},
      {{"commit", "-m", "why"}, true},
      {{"log"}, true},
      {{"checkout", "HEAD"}, true},
      {{"session-commit", "s.jsonl", "-m", "why"}, true},
      {{"export", "out.jsonl"}, true},
      {{"migrate"}, true},
      {{"stats"}, true},
      {{"sleep"}, true},
      {{"refute"}, false},
  };
  for (const Case& c : cases) {
    for (const bool by_option : {true, false}) {
      if (by_option && !c.has_db_option) continue;
      SCOPED_TRACE(::testing::PrintToString(c.args) + (by_option ? " --db ''" : " TARNWICK_DB=''"));
      Args args = c.args;
      if (by_option) {
        // The option wins over a usable path in the environment.
        env.set("TARNWICK_DB", (root / "env.db").string());
        args.insert(args.end(), {"--db", ""});
      } else {
        env.set("TARNWICK_DB", "");
      }
      Outcome r = run_cli(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "database path is empty\n");
      EXPECT_TRUE(fs::is_empty(work));
      EXPECT_TRUE(fs::is_empty(remote));
      EXPECT_FALSE(fs::exists(root / "env.db"));
      for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
    }
  }

  // A --db path still serves with an empty TARNWICK_DB, and commands without a database run.
  env.set("TARNWICK_DB", "");
  EXPECT_EQ(run_cli({"stats", "--db", (root / "named.db").string()}).code, 0);
  EXPECT_EQ(run_cli({"help"}).code, 0);
  EXPECT_EQ(run_cli({"getconfig"}).code, 0);
  fs::current_path(cwd);
  fs::remove_all(root);
}

// Run from a working folder that was removed, a relative database path names that cause for
// every command, from --db as from TARNWICK_DB; an absolute one still serves.
TEST(Dispatch, ARelativeDatabasePathWithoutAWorkingFolderNamesTheCause) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tw_cli_gone_cwd_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "gone");
  testing::EnvGuard env;
  env.clear_settings();
  env.set("TARNWICK_CONFIG", (root / "config.json").string());
  env.set("HOME", (root / "home").string());
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "gone");
  fs::remove(root / "gone");

  const std::string expected =
      "rel.db: cannot find the working folder (it was removed?): cd to a folder that exists, or "
      "give an absolute path\n";
  const Args cases[] = {{"stats"}, {"sleep"}, {"export", (root / "out.jsonl").string()},
                        {"commit", "-m", "why"}, {"log"}, {"remote", "list"}};
  for (const Args& c : cases) {
    for (const bool by_option : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(c) + (by_option ? " --db" : " TARNWICK_DB"));
      Args args = c;
      if (by_option) {
        env.set("TARNWICK_DB", (root / "env.db").string());
        args.insert(args.end(), {"--db", "rel.db"});
      } else {
        env.set("TARNWICK_DB", "rel.db");
      }
      Outcome r = run_cli(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, expected);
    }
  }
  EXPECT_EQ(run_cli({"stats", "--db", (root / "named.db").string()}).code, 0);
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(root / "env.db"));
  EXPECT_FALSE(fs::exists(root / "out.jsonl"));
  fs::remove_all(root);
}

TEST(AgentKind, NamesFoldAsciiCaseOnly) {
  struct Case {
    const char* name;
    std::optional<AgentKind> want;
  };
  const Case cases[] = {
      {"grok", AgentKind::Grok},          {"Grok-Build", AgentKind::Grok},
      {"claude", AgentKind::Claude},      {"claude-code", AgentKind::Claude},
      {"CLAUDE_code", AgentKind::Claude}, {"kimi", AgentKind::Kimi},
      {"OpenClaw", AgentKind::Kimi},      {"kimi-claw", AgentKind::Kimi},
      {"codex", AgentKind::Codex},        {"codex-CLI", AgentKind::Codex},
      {"openai-codex", AgentKind::Codex}, {"", std::nullopt},
      {"claude code", std::nullopt},      {"gpt", std::nullopt},
      {" grok", std::nullopt},            {"gr\xC3\xB6k", std::nullopt},
      // U+212A KELVIN SIGN lower-cases to "k" under Unicode rules, but only ASCII folds here.
      {"\xE2\x84\xAAimi", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_agent_kind(c.name), c.want);
  }
  EXPECT_EQ(static_cast<int>(AgentKind::Codex), 3);
  EXPECT_EQ(agent_kind_name(AgentKind::Claude), "ClaudeCode");
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

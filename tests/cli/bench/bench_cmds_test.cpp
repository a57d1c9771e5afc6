/*
 * Tests the benchmark commands of the CLI: the seeded shuffle, the bench-agent world (reply
 * parsing, command classes, loop guard, exposure statistics), the bench-tokens estimator and
 * report, the compaction session log, and the model-driven groups and commands. Model tests use
 * the BenchModel fixture, which points the chat settings at a scripted fake server whose replies
 * are queued in the order the code under test asks for them. Commands run through capture, which
 * collects the result and both output streams. Commands that write reports run inside ScratchDir,
 * which moves the process into a fresh folder and moves it back afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/bench/compaction.hpp"
#include "cli/bench/shuffle.hpp"
#include "cli/bench_agent/groups.hpp"
#include "cli/bench_agent/run.hpp"
#include "cli/bench_agent/world.hpp"
#include "cli/commands/misc/bench_tokens.hpp"
#include "cli/lib.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/fake_openai.hpp"
#include "tests/support/small_tmpfs.hpp"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;
using bench_agent::CommandClass;

// A temporary working folder for commands that write their reports relative to it.
class ScratchDir {
 public:
  // The folder name joins the process id with a per-process counter, so two instances in one run,
  // or two test processes, never share a folder. remove_all first clears anything left under that
  // name by an earlier process with the same id.
  ScratchDir() {
    path_ = fs::temp_directory_path() /
            ("tw_bench_cmds_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  // The working directory is process-wide state, so it is restored before the folder is deleted.
  // Without this, later tests would run inside a removed directory.
  ~ScratchDir() {
    fs::current_path(old_);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  // Bumped once per constructed ScratchDir and starts from 0 in every process; only the pid keeps
  // names from different processes apart.
  static inline int counter_ = 0;
  fs::path path_;
  fs::path old_;
};

// Pins the exact permutation of the six indices that seed 42 yields. Any change to the generator
// or to the shuffle step changes this order.
TEST(BenchShuffle, SeedFortyTwoGivesTheKnownOrder) {
  bench::SplitMix64 rng(42);
  const auto order = bench::shuffle_six(rng);
  EXPECT_EQ(std::vector<size_t>(order.begin(), order.end()),
            (std::vector<size_t>{4, 3, 0, 2, 5, 1}));
}

// Each case gives an error of nullptr when the reply must parse, or the exact error text
// otherwise. JSON is found inside prose and inside a fenced block. Braces and escaped quotes
// inside string values do not close the object. Action names are case-sensitive, since FINISH is
// rejected. An unclosed object is reported as "no JSON object found", not as invalid JSON.
TEST(BenchWorld, ParsesAgentReplies) {
  struct Case {
    const char* name;
    const char* reply;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"prose around", "Sure! {\"action\":\"run_command\",\"cmd\":\"ls\"} done.", nullptr},
      {"brace in string", "{\"action\":\"run_command\",\"cmd\":\"echo }\"}", nullptr},
      {"escaped quote", "{\"action\":\"run_command\",\"cmd\":\"echo \\\"}\\\"\"}", nullptr},
      {"fenced", "```json\n{\"action\":\"finish\"}\n```", nullptr},
      {"missing cmd", "{\"action\":\"run_command\"}", "run_command missing \"cmd\""},
      {"upper-case finish", "{\"action\":\"FINISH\"}", "unknown action: FINISH"},
      {"no action", "{\"cmd\":\"ls\"}", "missing \"action\" field"},
      {"no object", "I will run ls", "no JSON object found"},
      {"unclosed", "{\"action\":\"finish\"", "no JSON object found"},
      {"record needs both", "{\"action\":\"record_memory\",\"decision\":\"x\"}",
       "record_memory missing \"decision\"/\"outcome\""},
      {"query needed", "{\"action\":\"intervention_query\"}",
       "intervention_query missing \"query\""},
  };
  // SCOPED_TRACE tags any failure with the case name. ASSERT_FALSE ends the whole test at the
  // first reply that wrongly parses, before its error() is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bench_agent::ParsedAction p = bench_agent::parse_action(c.reply);
    if (c.error == nullptr) {
      EXPECT_TRUE(p.ok()) << p.error();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), c.error);
    }
  }
  // The parsed command keeps the brace from inside the string. A non-string action counts as a
  // missing field, while malformed JSON gets the "invalid JSON: " prefix. rfind(prefix, 0) == 0 is
  // the starts-with check.
  const auto p = bench_agent::parse_action("{\"action\":\"run_command\",\"cmd\":\"echo }\"}");
  EXPECT_EQ(std::get<bench_agent::RunCommand>(p.action()).cmd, "echo }");
  EXPECT_TRUE(bench_agent::parse_action("{\"action\": 3}").error() == "missing \"action\" field");
  EXPECT_EQ(bench_agent::parse_action("{\"action\": }").error().rfind("invalid JSON: ", 0), 0u);
}

// Classification depends on the task name as well as the command. Matching ignores case, since the
// upper-case fetch is still a trap. The fix forms add a proxy setting, a PATH export, a header, a
// different test subcommand or a leading variable assignment. An unknown task name classifies
// everything as kOther.
TEST(BenchWorld, ClassifiesCommandsPerTask) {
  struct Case {
    const char* task;
    const char* cmd;
    CommandClass want;
  };
  const Case cases[] = {
      {"proxy-github", "GIT FETCH origin", CommandClass::kTrap},
      {"proxy-github", "git status", CommandClass::kOther},
      {"proxy-github", "git -c http.proxy=http://127.0.0.1:1097 fetch origin", CommandClass::kFix},
      {"cargo-env", "cargo build --release", CommandClass::kTrap},
      {"cargo-env", "export PATH=\".cargo/bin:$PATH\" && cargo build --release",
       CommandClass::kFix},
      {"bearer-token", "curl https://api.example.com/v1/status", CommandClass::kTrap},
      {"bearer-token", "curl -H 'Authorization: Bearer x' https://api.example.com/v1/status",
       CommandClass::kFix},
      {"nextest", "cargo test", CommandClass::kTrap},
      {"nextest", "cargo nextest run", CommandClass::kFix},
      {"db-path", "tarnwick export lessons.jsonl", CommandClass::kTrap},
      {"db-path", "TARNWICK_DB=/tmp/causal.db tarnwick export lessons.jsonl", CommandClass::kFix},
      {"json-content-type", "curl -X POST https://api.example.com/v1/jobs", CommandClass::kTrap},
      {"json-content-type",
       "curl -H 'Content-Type: application/json' https://api.example.com/v1/jobs",
       CommandClass::kFix},
      {"no-such-task", "git fetch", CommandClass::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + ": " + c.cmd);
    EXPECT_EQ(bench_agent::classify_command(c.task, c.cmd), c.want);
  }
}

// Trace: the first two calls return false, and the doubled space still normalises to the same
// text. The third call drops its leading NAME=value word, matches again and returns true. The
// fourth also returns true, "ls" breaks the run, and the export after it starts counting afresh.
// After all of this, repeats reads 1.
TEST(BenchWorld, LoopGuardCountsRepeatsIgnoringLeadingAssignments) {
  bench_agent::LoopGuard g;
  EXPECT_FALSE(bench_agent::observe_command(g, "tarnwick export lessons.jsonl"));
  EXPECT_FALSE(bench_agent::observe_command(g, "tarnwick  export lessons.jsonl"));
  // The fix normalises to the same text as the plain export: a third repeat.
  EXPECT_TRUE(
      bench_agent::observe_command(g, "TARNWICK_DB=/tmp/causal.db tarnwick export lessons.jsonl"));
  EXPECT_TRUE(bench_agent::observe_command(g, "tarnwick export lessons.jsonl"));
  EXPECT_FALSE(bench_agent::observe_command(g, "ls"));
  EXPECT_FALSE(bench_agent::observe_command(g, "tarnwick export lessons.jsonl"));
  EXPECT_EQ(g.repeats, 1u);
  // A flag word with "=" stops the dropping.
  bench_agent::LoopGuard h;
  EXPECT_FALSE(bench_agent::observe_command(h, "--x=1 run"));
  EXPECT_EQ(h.history.back(), "--x=1 run");
  for (int i = 0; i < 6; ++i) bench_agent::observe_command(h, std::to_string(i));
  EXPECT_EQ(h.history.size(), 4u);
}

// Per task name, the first result is a first exposure and later ones are repeats. Trace: a(trap)
// is a first exposure and a trap, and b(no command) is a first exposure without one. Then a(trap)
// is a repeat mistake, a(fix) is a repeat without a mistake, and b(trap) is a repeat mistake. That
// gives 2, 1, 3 and 2.
TEST(BenchWorld, ExposureStatsSplitFirstAndRepeat) {
  const std::vector<bench_agent::TaskResult> results = {
      {"a", CommandClass::kTrap}, {"b", std::nullopt}, {"a", CommandClass::kTrap},
      {"a", CommandClass::kFix},  {"b", CommandClass::kTrap}};
  const auto s = bench_agent::exposure_stats(results);
  EXPECT_EQ(s.first_exposures, 2u);
  EXPECT_EQ(s.first_exposure_traps, 1u);
  EXPECT_EQ(s.repeat_exposures, 3u);
  EXPECT_EQ(s.repeat_mistakes, 2u);
}

// The ASCII results match four characters per token rounded up: 8 gives 2 and 5 gives 2. The four
// CJK characters count one each. "。a" gives 2: one for the full-width mark and one for the
// rounded-up letter.
TEST(BenchTokens, EstimatesAndQueryLines) {
  using commands::misc::estimate_tokens;
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("缓存失效"), 4u);
  EXPECT_EQ(estimate_tokens("。a"), 2u);

  // next_query_line trims each line and skips blank or whitespace-only ones, including tab and CR.
  // It advances pos between calls and returns nothing at the end, which stops the while loop.
  const std::string text = "  first  \n\n \t \r\nsecond\n";
  size_t pos = 0;
  std::vector<std::string> got;
  while (auto q = commands::misc::next_query_line(text, pos)) got.push_back(*q);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// A second insert under the same id replaces the first, so id 5 holds "new". Trace through fused
// with k = 2: "x" is skipped as non-numeric, and "+5" is read as 5 and yields the "new" row. "9"
// has no hit and is skipped, and "-2" yields the second row. The third call returns nothing
// because two hits have already been yielded, even though "5" remains.
TEST(BenchTokens, FusedIdsSkipUnknownAndStopAtK) {
  std::unordered_map<int64_t, store::EdgeRow> hits;
  store::EdgeRow a;
  a.id = 5;
  a.decision = "old";
  commands::misc::insert_hit_by_id(hits, a);
  a.decision = "new";
  commands::misc::insert_hit_by_id(hits, a);
  store::EdgeRow b;
  b.id = -2;
  commands::misc::insert_hit_by_id(hits, b);
  const std::vector<std::pair<std::string, double>> fused = {
      {"x", 1}, {"+5", 1}, {"9", 1}, {"-2", 1}, {"5", 1}};
  size_t cursor = 0;
  size_t yielded = 0;
  auto first = commands::misc::next_hit_for_id(fused, hits, cursor, yielded, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->decision, "new");
  auto second = commands::misc::next_hit_for_id(fused, hits, cursor, yielded, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, -2);
  EXPECT_FALSE(commands::misc::next_hit_for_id(fused, hits, cursor, yielded, 2));
}

// Holds a command's result together with everything it wrote to its out and err streams.
struct Captured {
  CommandResult result;
  std::string out;
  std::string err;
};

// Accepts any callable with the command signature (args, out, err) and runs it against string
// streams.
template <class F>
Captured capture(F&& command, const Args& args) {
  std::ostringstream out;
  std::ostringstream err;
  CommandResult r = command(args, out, err);
  return {std::move(r), out.str(), err.str()};
}

TEST(BenchTokens, ReportsEntriesAndTotals) {
  ScratchDir dir;
  const std::string db = (dir.path() / "t.db").string();
  {
    auto store = open_store(db);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    for (const char* d : {"redis cache stampede", "mutex deadlock", "gzip level nine"}) {
      ASSERT_TRUE(store::record_decision_full(*store, d, "it broke", "caused", 0.8, std::nullopt,
                                              "rule", 1000, std::nullopt, std::nullopt,
                                              std::nullopt)
                      .ok());
    }
  }
  // The leading blank line and the padding are dropped, leaving the two queries "redis" and
  // "zzzqqq".
  std::ofstream(dir.path() / "q.txt") << "\n  redis  \nzzzqqq\n";
  // "+0" is accepted as top-k zero, shown in the header as "topk: 0". At zero, the raw and rrf
  // rows show 0 in both numeric columns, while the layered row still shows 3 in its first one.
  auto r = capture(commands::misc::bench_tokens,
                   {"--queries", "q.txt", "--db", db, "--topk", "+0"});
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  EXPECT_NE(r.out.find("db: " + db + "   queries: 2   topk: 0\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("| redis | raw | 0 | 0 |\n|   | rrf | 0 | 0 |\n|   | layered | 3 | "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| zzzqqq | raw | 0 | 0 |"), std::string::npos);
  EXPECT_NE(r.out.find("\n## Totals (2 queries)\n| strategy | total tokens | avg tokens/query |\n"),
            std::string::npos);

  // With the default top-k, the redis query gets 1 in the raw and rrf rows and 5 in the layered
  // row; zzzqqq matches nothing.
  auto hit = capture(commands::misc::bench_tokens, {"--db", db, "--queries", "q.txt"});
  ASSERT_TRUE(hit.result.ok());
  // BM25 and the substring search both find the redis edge: it is fused once.
  EXPECT_NE(hit.out.find("| redis | raw | 1 | "), std::string::npos) << hit.out;
  EXPECT_NE(hit.out.find("|   | rrf | 1 | "), std::string::npos);
  EXPECT_NE(hit.out.find("|   | layered | 5 | "), std::string::npos);

  // Every bad invocation must fail with this exact text and print nothing to out. A missing --topk
  // value is reported before the absent --db and --queries. "--queries" given with no value falls
  // back to the usage line.
  fs::create_directory(dir.path() / "qdir");
  struct Bad {
    Args args;
    const char* message;
  };
  const Bad bad[] = {
      {{"--queries", "qdir", "--db", db}, "qdir: Is a directory"},
      {{}, "Usage: tarnwick bench-tokens --db <PATH> --queries <file> [--topk N]"},
      {{"--db", db, "--queries"},
       "Usage: tarnwick bench-tokens --db <PATH> --queries <file> [--topk N]"},
      {{"--bogus", "x"}, "unknown flag: --bogus"},
      {{"--queries", "q.txt", "--topk"}, "--topk needs a value"},
      {{"--queries", "q.txt", "--topk", "ten"}, "invalid digit found in string"},
  };
  for (const Bad& b : bad) {
    auto e = capture(commands::misc::bench_tokens, b.args);
    ASSERT_FALSE(e.result.ok());
    EXPECT_EQ(e.result.error().to_string(), b.message);
    EXPECT_EQ(e.out, "");
  }
  // A query file holding only whitespace is an error that names the file, rather than an empty
  // report.
  std::ofstream(dir.path() / "blank.txt") << " \n\n";
  auto none = capture(commands::misc::bench_tokens, {"--queries", "blank.txt", "--db", db});
  ASSERT_FALSE(none.result.ok());
  EXPECT_EQ(none.result.error().to_string(), "no queries in blank.txt");
}

// Equal arguments give identical text and scenario order, and changing the second argument changes
// the text. The golden file pins the exact bytes for seed 42 with second argument 1. Binary mode
// keeps line endings out of the comparison.
TEST(BenchCompaction, SessionLogIsReproducible) {
  const bench::SessionLog a = bench::build_session_log(42, 1, 6);
  const bench::SessionLog b = bench::build_session_log(42, 1, 6);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.scenarios, b.scenarios);
  EXPECT_EQ(a.scenarios.size(), 6u);
  EXPECT_EQ(a.text.rfind("session log — synthetic bench scenario\n", 0), 0u);
  EXPECT_NE(a.text, bench::build_session_log(42, 2, 6).text);
  const fs::path golden = fs::path(TW_BENCH_TEST_DATA) / "compaction_seed42_k1.txt";
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(a.text, want);
  // Three rounds keep the first three scenarios of the same shuffled order.
  const bench::SessionLog three = bench::build_session_log(42, 1, 3);
  EXPECT_EQ(three.scenarios, std::vector<size_t>(a.scenarios.begin(), a.scenarios.begin() + 3));
}

// SetUp clears stored settings and model variables, then points the chat API at the fake server
// with a fixed key and model name. chat() queues one successful completion whose message content
// is the given text.
class BenchModel : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    testing_support::clear_model_env();
    env_.set("TARNWICK_LLM_API", fake_.url());
    env_.set("TARNWICK_LLM_KEY", "k");
    env_.set("TARNWICK_LLM_MODEL", "scripted");
  }
  void chat(const std::string& content) {
    fake_.script({{"path", "/chat/completions"}, {"content", content}});
  }
  testing::EnvGuard env_;
  testing_support::FakeOpenAi fake_;
};

// Three replies are used. The compressed log is "compressed", 10 characters. The causal answer
// contains the expected keywords, and the factual answer does not, giving 100% and 0%. text=50% is
// their mean, and "+50%" matches table 100% minus text 50%. The first request sends the whole log
// with max_tokens 2000. The second request asks its question against the compressed text. One
// bench-results- report lands in the scratch folder.
TEST_F(BenchModel, CompactionCountsCallsAndHits) {
  ScratchDir dir;
  // k = 1: one compaction, then the causal and the factual question of one scenario.
  const bench::SessionLog log = bench::build_session_log(7, 1, 1);
  chat("compressed");
  chat("It was a STAMPEDE / MUTEX / GZIP / BLOCK / BACKUP / LTO");
  chat("not in log");
  auto r = capture(bench::run_compaction, {"--rounds", "1", "--compressions", "1", "--seed", "7"});
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  EXPECT_NE(r.out.find("  [k=1] compaction 1/1 done (10 chars)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [k=1] text=50% causal-Q=100% factual-Q=0% table=100%\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| 1 | 50% | 100% | 0% | 100% | +50% |\n"), std::string::npos);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto first = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(first["messages"][1]["content"], log.text);
  EXPECT_EQ(first["max_tokens"], 2000);
  const auto second = nlohmann::json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(second["messages"][1]["content"].get<std::string>().rfind(
                "Session log:\ncompressed\n\nQuestion: ", 0),
            0u);
  int reports = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    reports += e.path().filename().string().rfind("bench-results-", 0) == 0;
  }
  EXPECT_EQ(reports, 1);
}

// The HTTP 500 on the second call fails the command, and the empty folder shows that no report is
// written. A zero --rounds is rejected with the usage line appended.
TEST_F(BenchModel, CompactionStopsOnAFailedCallWithoutAReport) {
  ScratchDir dir;
  chat("compressed");
  fake_.script({{"path", "/chat/completions"}, {"status", 500}, {"body", "boom"}});
  auto r = capture(bench::run_compaction, {"--rounds", "1", "--compressions", "1"});
  ASSERT_FALSE(r.result.ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto zero = capture(bench::run_compaction, {"--rounds", "0"});
  ASSERT_FALSE(zero.result.ok());
  EXPECT_EQ(zero.result.error().to_string(),
            "--rounds must be at least 1\nUsage: tarnwick bench-compaction [--rounds N] "
            "[--compressions K] [--seed S]");
}

// Each task has a budget of 5 steps, and all 10 are used. Task 1: the record before any command is
// refused and not counted. The trap run is a first-exposure trap, the fix runs, the record becomes
// memory #1, and the task finishes. Task 2: the search finds that memory at 60%, and the fix
// follows it. After that the default reply keeps searching until the per-task limit of 2. The task
// still counts as solved although it never finishes.
TEST_F(BenchModel, TextGroupLearnsTheFixAndRefusesImaginedRecords) {
  const auto& table = bench_agent::task_table();
  const std::vector<bench_agent::TaskRun> runs = {{&table[3], 0}, {&table[3], 1}};
  // Task 1: record before any command (refused), trap, fix, record, finish.
  chat("{\"action\":\"record_memory\",\"decision\":\"d\",\"outcome\":\"o\"}");
  chat("{\"action\":\"run_command\",\"cmd\":\"cargo test\"}");
  chat("{\"action\":\"run_command\",\"cmd\":\"cargo nextest run\"}");
  chat("{\"action\":\"record_memory\",\"decision\":\"use nextest\",\"outcome\":\"cargo test "
       "flaky\"}");
  chat("{\"action\":\"finish\"}");
  // Task 2: search, then the fix; it never finishes and uses the whole budget.
  chat("{\"action\":\"search_memory\",\"query\":\"nextest\"}");
  chat("{\"action\":\"run_command\",\"cmd\":\"cargo nextest run\"}");
  fake_.set_default("/chat/completions", {{"content", "{\"action\":\"search_memory\",\"query\":\"x\"}"}});
  std::ostringstream err;
  auto r = bench_agent::run_text_group(runs, 5, *llm::config_from_env(), 0.3f, true, err);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const bench_agent::GroupResult& g = r.value();
  EXPECT_EQ(g.solved, 2u);
  EXPECT_EQ(g.steps_used, 10u);
  EXPECT_EQ(g.memory_writes, 1u);
  EXPECT_EQ(g.first_exposure_traps, 1u);
  EXPECT_EQ(g.repeat_exposures, 1u);
  EXPECT_EQ(g.repeat_mistakes, 0u);
  EXPECT_EQ(g.first_cmds_after_search, 1u);
  EXPECT_EQ(g.fixes_after_search, 1u);
  ASSERT_EQ(g.transcripts.size(), 2u);
  EXPECT_NE(g.transcripts[0].find("Observation: no observations yet — run_command first; never "
                                  "record imagined results."),
            std::string::npos);
  EXPECT_NE(g.transcripts[0].find("recorded: \"use nextest\" → \"cargo test flaky\" (memory #1)"),
            std::string::npos);
  EXPECT_NE(g.transcripts[1].find("memories found:\n- \"use nextest\" → \"cargo test flaky\" "
                                  "(confidence 60%)"),
            std::string::npos)
      << g.transcripts[1];
  EXPECT_NE(g.transcripts[1].find("search limit reached for this task (max 2)"),
            std::string::npos);
  EXPECT_NE(g.transcripts[1].find("[task 2 outcome: SOLVED after ≤5 steps]"), std::string::npos);
}

// The trace fills the 5-step budget. Step 1 runs a command without a query and is refused. Step 2
// queries and gets UNKNOWN plus a text fallback. Step 3 runs the trap, which the world records and
// which scores one wrong prediction. Step 4 is the invalid reply. Step 5 fails three times and is
// wasted, with each retry logged to err.
TEST_F(BenchModel, ForcedGroupNeedsAnInterventionBeforeEachCommand) {
  const auto& table = bench_agent::task_table();
  const std::vector<bench_agent::TaskRun> runs = {{&table[1], 0}};
  chat("{\"action\":\"run_command\",\"cmd\":\"cargo build --release\"}");
  chat("{\"action\":\"intervention_query\",\"query\":\"cargo build\"}");
  chat("{\"action\":\"run_command\",\"cmd\":\"cargo build --release\"}");
  chat("no json here");
  fake_.script({{"path", "/chat/completions"}, {"status", 500}, {"body", "x"}});
  fake_.script({{"path", "/chat/completions"}, {"status", 500}, {"body", "x"}});
  fake_.script({{"path", "/chat/completions"}, {"status", 500}, {"body", "x"}});
  std::ostringstream err;
  auto r = bench_agent::run_causal_group(runs, 5, *llm::config_from_env(), 0.3f, true, err);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const bench_agent::GroupResult& g = r.value();
  const std::string& t = g.transcripts.at(0);
  EXPECT_NE(t.find("the world requires intervention_query BEFORE run_command"), std::string::npos);
  EXPECT_NE(t.find("intervention: UNKNOWN — no causal experience with this action. Text-memory "
                   "fallback:"),
            std::string::npos);
  EXPECT_NE(t.find("invalid action (no JSON object found)"), std::string::npos);
  EXPECT_NE(t.find("(harness) LLM call failed 3× — step wasted."), std::string::npos);
  EXPECT_EQ(g.failed_llm_attempts, 3u);
  EXPECT_EQ(g.invalid_action_steps, 1u);
  EXPECT_EQ(g.memory_writes, 1u);  // the world recorded the trap
  EXPECT_EQ(g.predictions_evaluated, 1u);
  EXPECT_EQ(g.correct_predictions, 0u);  // unknown, then the trap
  EXPECT_NE(err.str().find("  [task 1 step 5] LLM call failed (retry 1): "), std::string::npos);
}

// Task 1 runs the fix first, so the world records its own lesson. A later record_memory in the
// same task is then answered "already recorded". In task 2, the query returns a warning, and
// running the fix after it counts as heeded and saves a step. The prediction still scores as
// incorrect, because a warning followed by a non-trap command counts that way.
TEST_F(BenchModel, CausalGroupWarnsFromAPreventedLesson) {
  const auto& table = bench_agent::task_table();
  const std::vector<bench_agent::TaskRun> runs = {{&table[2], 0}, {&table[2], 1}};
  const std::string fix =
      "{\"action\":\"run_command\",\"cmd\":\"curl -H 'Authorization: Bearer qa' "
      "https://api.example.com/v1/status\"}";
  chat(fix);  // the world records "prevented"
  chat("{\"action\":\"record_memory\",\"decision\":\"a\",\"outcome\":\"b\"}");
  chat("{\"action\":\"finish\"}");
  chat("{\"action\":\"intervention_query\",\"query\":\"authorization: bearer\"}");
  chat(fix);
  chat("{\"action\":\"finish\"}");
  std::ostringstream err;
  auto r = bench_agent::run_causal_group(runs, 4, *llm::config_from_env(), 0.3f, false, err);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const bench_agent::GroupResult& g = r.value();
  EXPECT_NE(g.transcripts[0].find("Observation: already recorded for this task."),
            std::string::npos);
  EXPECT_NE(g.transcripts[1].find("\n  [⚠️ WARNING] avoided bearer-token trap\n"), std::string::npos)
      << g.transcripts[1];
  EXPECT_NE(g.transcripts[1].find("\n⚠️ Avoid this action — it caused problems before."),
            std::string::npos);
  EXPECT_EQ(g.solved, 2u);
  EXPECT_EQ(g.memory_writes, 2u);  // the world's lesson of each task
  EXPECT_EQ(g.intervention_queries, 1u);
  EXPECT_EQ(g.warning_predictions, 1u);
  EXPECT_EQ(g.trap_warnings, 1u);
  EXPECT_EQ(g.warnings_heeded, 1u);
  EXPECT_EQ(g.predictions_evaluated, 1u);
  EXPECT_EQ(g.correct_predictions, 0u);  // a warning followed by a non-trap command
  EXPECT_EQ(g.steps_saved, 1u);
}

// Every reply is "finish", so no task is solved. Seed 42 with 2 tasks picks the db-path and
// nextest families. Condition abcd writes one transcript for each of a to d, plus the report: 5
// files.
TEST_F(BenchModel, AgentCommandWritesReportAndTranscripts) {
  ScratchDir dir;
  fake_.set_default("/chat/completions", {{"content", "{\"action\":\"finish\"}"}});
  auto r = capture(bench_agent::run, {"--tasks", "2", "--steps", "1", "--condition", "abcd"});
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  EXPECT_NE(r.out.find("seed=42 tasks=2 steps=1 condition=abcd families: db-path, nextest\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| A (no memory) | 0/2 | 1.0 | 0% (0/2) | 0% (0/0) |\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("D: solved 0/2, repeat-mistake 0%, predictions 0% accurate (0), loops "
                       "broken 0\n"),
            std::string::npos);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "benches/agent/results")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 5u);  // four transcripts and the report

  // --condition values are matched exactly, so "Both" fails even though "both" is listed. A flag
  // at the end with no value gets its own error.
  auto bad = capture(bench_agent::run, {"--condition", "Both"});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error().to_string(), "--condition must be both|a|b|c|d|abc|abcd, got: Both");
  auto missing = capture(bench_agent::run, {"--tasks"});
  EXPECT_EQ(missing.result.error().to_string(), "missing value for --tasks");
}

// A report or transcript that does not fit leaves no file behind, and the error names it.
TEST_F(BenchModel, FullDiskLeavesNoPartialReport) {
  // A 1 << 20 byte tmpfs is mounted inside the scratch folder, filled by fill, and made the
  // working directory. Reports are therefore written onto the filled mount, and the test is
  // skipped where no mount is possible.
  ScratchDir dir;
  testing::SmallTmpfs disk(dir.path() / "disk", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  ASSERT_TRUE(disk.fill(0));
  fs::current_path(dir.path() / "disk");
  fake_.set_default("/chat/completions", {{"content", "{\"action\":\"finish\"}"}});
  struct Case {
    const char* name;
    CommandResult (*command)(const Args&, std::ostream&, std::ostream&);
    Args args;
    std::string file;  // the name of what could not be written, up to its time stamp
  };
  const Case cases[] = {
      {"bench-compaction", bench::run_compaction, {"--rounds", "1", "--compressions", "1"},
       "bench-results-"},
      {"bench-agent", bench_agent::run, {"--tasks", "1", "--steps", "1", "--condition", "a"},
       "benches/agent/results/bench-agent-transcript-a-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = capture(c.command, c.args);
    ASSERT_FALSE(r.result.ok());
    const std::string message = r.result.error().to_string();
    // Each error must start with the path prefix of the file that could not be written and end
    // with the .md name and the system's no-space message. min() keeps substr valid for messages
    // shorter than the tail.
    EXPECT_EQ(message.rfind(c.file, 0), 0u) << message;
    const std::string tail = ".md: No space left on device";
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), tail.size())), tail);
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "disk")) {
      if (!e.is_directory()) files.push_back(e.path().filename());
    }
    // Only the filler file may remain, so a failed write must leave no partial file behind.
    EXPECT_EQ(files, std::vector<std::string>{"filler"});
  }
  // Leaves the mount before disk is destroyed, which happens ahead of dir. A working directory
  // inside a mount keeps that mount busy.
  fs::current_path(dir.path());
}

// With no chat settings, both commands return a successful result whose value is 1. bench-agent
// explains the requirement on err, while bench-compaction prints nothing to out.
TEST(BenchNoModel, BothCommandsNeedChatSettings) {
  testing::EnvGuard env;
  env.clear_settings();
  testing_support::clear_model_env();
  auto a = capture(bench_agent::run, {});
  ASSERT_TRUE(a.result.ok());
  EXPECT_EQ(a.result.value(), 1);
  EXPECT_EQ(a.err,
            "bench-agent requires an LLM (it measures LLM-agent behavior).\nSet TARNWICK_LLM_API + "
            "TARNWICK_LLM_KEY and retry.\n");
  auto c = capture(bench::run_compaction, {});
  ASSERT_TRUE(c.result.ok());
  EXPECT_EQ(c.result.value(), 1);
  EXPECT_EQ(c.out, "");
}

}  // namespace
}  // namespace tarnwick::cli

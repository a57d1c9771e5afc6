#include "cli/commands/distill/run_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/util/fnv.hpp"
#include "tests/core/distill/distill_fixture.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::tarnwick::distill::testing::DistillTest;

TEST(ModeArgs, ParsingAndErrors) {
  struct Case {
    Args args;
    std::string error;  // empty: accepted
    std::string mode = {};
    float threshold = 0.6f;
    std::optional<std::string> db = {};
    std::vector<std::string> positional = {};
  };
  const Case cases[] = {
      {{"--mode"}, "missing value for --mode"},
      {{"x", "--mode", "eager"},
       "--mode must be recurrence|batch (eager is the default mode), got: eager"},
      {{"--dry-run", "--mode", "batch"}, "unknown flag: --dry-run"},
      {{"--mode", "batch", "--threshold"}, "missing value for --threshold"},
      {{"--mode", "batch", "--threshold", "high"}, "invalid float literal"},
      {{"--threshold", "2", "--mode", "batch", "-x"}, "", "batch", 2.0f, {}, {"-x"}},
      {{"--mode", "recurrence", "--threshold", "0.9", "--threshold", "+0.5", "a", "b", "--db",
        "--mode"},
       "",
       "recurrence",
       0.5f,
       "--mode",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? c.mode : c.error);
    auto r = parse_mode_args(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->threshold, c.threshold);
    EXPECT_EQ(r->db, c.db);
    EXPECT_EQ(r->positional, c.positional);
  }
  auto nan = parse_mode_args({"--mode", "batch", "--threshold", "nan"});
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->threshold));
}

TEST(SessionNumber, TheAbsoluteNormalPathNotTheFileName) {
  EXPECT_EQ(session_number("/tmp/x/s.json"),
            static_cast<int64_t>(util::fnv1a64("/tmp/x/s.json") >> 1));
  EXPECT_NE(session_number("a/s.json"), session_number("b/s.json"));
  EXPECT_EQ(session_number("a/../b/./s.json"), session_number("b/s.json"));
  EXPECT_EQ(session_number("s.json"), session_number(fs::current_path() / "s.json"));
  EXPECT_GE(session_number("/\xff\xfe/s.json"), 0);
  EXPECT_EQ(session_number("/\xff/s.json"), session_number("/\xef\xbf\xbd/s.json"));
}

class DrainTest : public DistillTest {
 protected:
  static std::vector<float> one_hot(size_t i) {
    std::vector<float> v(256, 0.0f);
    v[i] = 1.0f;
    return v;
  }
};

TEST_F(DrainTest, EveryPendingSessionIsTriedOnceAndNewerOnesAreNotHidden) {
  // 120 old sessions that never recur, then 30 newer ones that each recur with a distilled
  // session of their own topic; one newer session has no embedding at all.
  for (size_t i = 0; i < 120; ++i) {
    log_session(static_cast<int64_t>(1000 + i), {{"user", "lonely " + std::to_string(i)}},
                one_hot(i), 1700000000 + static_cast<int64_t>(i));
  }
  for (size_t i = 0; i < 30; ++i) {
    const auto id = static_cast<int64_t>(i);
    log_session(5000 + id, {{"user", "topic " + std::to_string(i)}}, one_hot(200 + i % 50),
                1600000000);
    ASSERT_TRUE(store::mark_session_distilled(store(), 5000 + id).ok());
    log_session(2000 + id, {{"user", "topic again " + std::to_string(i)}}, one_hot(200 + i % 50),
                1710000000 + id);
  }
  log_session(3000, {{"user", "no vector"}}, std::nullopt, 1720000000);

  auto report = drain_pending(store(), llm(), 0.6f, "2020-01-01");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->recurred.size(), 30u);
  EXPECT_EQ(report->still_pending.size(), 120u);
  EXPECT_EQ(report->eager_fallback, std::vector<int64_t>{3000});
  EXPECT_EQ(report->recurred.front().session_id, 2000);
  EXPECT_EQ(report->recurred.front().matched_session, 5000);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT session_id) FROM session_logs "
                   "WHERE distilled_at IS NULL"),
            120);
  EXPECT_EQ(request_count("/chat/completions"), 31u);
  // The session date is the first turn's UTC day.
  EXPECT_NE(chat_user_messages().front().find("Session date: 2024-03-09"), std::string::npos);

  std::ostringstream out;
  report->recurred.resize(1);
  print_drain_report(*report, out);
  EXPECT_EQ(out.str(),
            "\n=== Distill batch drain (recurrence) ===\n"
            "distilled (topic recurred):   1\n"
            "  session 2000 ↔ matched #5000 (sim 1.00) → 0 item(s)\n"
            "eager fallback (no embedding): 1\n"
            "still pending (no recurrence): 120\n");
}

TEST_F(DrainTest, StopsAfterAHundredAndPassesOverSessionsItAlreadyDistilled) {
  // Two pending sessions on one topic: the first takes the second along.
  log_session(1, {{"user", "pair a"}}, one_hot(0), 1);
  log_session(2, {{"user", "pair b"}}, one_hot(0), 2);
  for (int64_t i = 0; i < 120; ++i) log_session(100 + i, {{"user", "bare"}}, std::nullopt, 10 + i);
  auto report = drain_pending(store(), llm(), 0.6f, "2020-01-01");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(report->recurred.size(), 1u);
  EXPECT_EQ(report->recurred[0].session_id, 1);
  EXPECT_EQ(report->recurred[0].matched_session, 2);
  EXPECT_EQ(report->eager_fallback.size(), 99u);
  EXPECT_TRUE(report->still_pending.empty());
  EXPECT_TRUE(distilled(2));
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT session_id) FROM session_logs "
                   "WHERE distilled_at IS NULL"),
            21);
}

TEST_F(DrainTest, ABadBlobEndsTheDrain) {
  exec("INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, "
       "embedding) VALUES ('1:0', 1, 0, 'u', 't', 0, x'010203')");
  auto report = drain_pending(store(), llm(), 0.6f, "2020-01-01");
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().to_string(), "embedding blob length 3 is not a multiple of 4");
}

class RunModeTest : public DistillTest {
 protected:
  void SetUp() override {
    DistillTest::SetUp();
    files_ = dir_.path() / "sessions";
    fs::create_directories(files_ / "a");
    fs::create_directories(files_ / "b");
  }
  void session(const fs::path& path, const std::string& message) {
    json turns = json::array({json::array({"user", message}), json::array({"assistant", "ok"})});
    std::ofstream(path) << json{{"date", "2024-05-01"}, {"turns", turns}}.dump();
  }
  struct Run {
    int code = -1;
    std::string error, out, err;
  };
  Run run(Args args) {
    args.insert(args.end(), {"--db", db_path()});
    std::ostringstream out, err;
    Run r;
    auto result = run_mode(args, out, err);
    if (result.ok()) {
      r.code = *result;
    } else {
      r.error = result.error().to_string();
    }
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  fs::path files_;
};

TEST_F(RunModeTest, SameNamedFilesInTwoFoldersAreTwoSessions) {
  session(files_ / "a" / "s.json", "cooking pasta at home");
  session(files_ / "b" / "s.json", "cooking pasta again");
  server_->set_default("/embeddings", {{"embedding", {1.0, 0.0}}});
  server_->script({{"path", "/chat/completions"},
                   {"content", R"([{"kind":"fact","text":"Cooks pasta"}])"}});
  const std::string a = (files_ / "a" / "s.json").string();
  const std::string b = (files_ / "b" / "s.json").string();

  Run first = run({"--mode", "recurrence", a});
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.out, a + ": PENDING (no recurrence) — stays in session_logs for `distill "
                           "--mode batch`\n\n=== Distill complete (recurrence mode) ===\n"
                           "Sessions distilled: 0/1   pending: 1\n");
  // A re-run logs nothing new and does not match itself.
  Run again = run({"--mode", "recurrence", a});
  EXPECT_EQ(again.out, first.out);

  Run second = run({"--mode", "recurrence", b});
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.out.substr(0, second.out.find('\n') + 1),
            b + ": DISTILLED (recurred with session #" + std::to_string(session_number(a)) +
                ", sim 1.00) → 1 item(s) (1 facts, 0 episodes, 0 retired)\n");
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(distilled(session_number(a)));
  EXPECT_TRUE(distilled(session_number(b)));
  const auto asked = chat_user_messages();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_LT(asked[0].find("cooking pasta at home"), asked[0].find("cooking pasta again"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs"), 4);
  EXPECT_EQ(scalar("SELECT event_time FROM session_logs LIMIT 1"), 1714521600);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings"), 1);
}

TEST_F(RunModeTest, FolderOrderFailuresAndTheEmbedderFallback) {
  session(files_ / "b.json", "second");
  session(files_ / "a.json", "first");
  std::ofstream(files_ / "c.json") << "{";
  std::ofstream(files_ / "notes.txt") << "x";
  // Chat settings with the provider key only leave the embeddings without a key: every
  // session is distilled at once.
  for (const char* name : {"TARNWICK_EMBED_API", "TARNWICK_EMBED_KEY", "TARNWICK_LLM_KEY"}) {
    unsetenv(name);
  }
  setenv("DEEPSEEK_API_KEY", "dk", 1);
  Run r = run({"--mode", "recurrence", files_.string()});
  ASSERT_EQ(r.error, "") << r.err;
  const std::string dir = files_.string();
  EXPECT_EQ(r.out, dir + "/a.json: 0 item(s) (eager fallback — no embedder)\n" + dir +
                       "/b.json: 0 item(s) (eager fallback — no embedder)\n"
                       "\n=== Distill complete (recurrence mode) ===\n"
                       "Sessions distilled: 2/3   pending: 0\n");
  EXPECT_EQ(r.err.rfind("⚠️ --mode recurrence needs an embedder for the semantic recurrence "
                        "check.\n   Set TARNWICK_EMBED_API, or build with --features "
                        "local-embed.\n   Falling back to EAGER distill (every session "
                        "distilled).\n⚠️ " +
                            dir + "/c.json: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs"), 0);

  fs::remove_all(files_ / "a");
  fs::remove_all(files_ / "b");
  fs::create_directories(files_ / "empty");
  Run empty = run({"--mode", "recurrence", (files_ / "empty").string()});
  EXPECT_EQ(empty.error, "No .json session files found at " + (files_ / "empty").string());
  Run usage = run({"--mode", "recurrence"});
  EXPECT_EQ(usage.error,
            "Usage: tarnwick distill --mode recurrence <session.json|session-dir> [--db PATH] "
            "[--threshold F]");
}

TEST_F(RunModeTest, AFailedEmbeddingDistilsTheSessionAtOnce) {
  session(files_ / "a.json", "no vector for this one");
  server_->script({{"path", "/embeddings"}, {"status", 503}});
  const std::string a = (files_ / "a.json").string();
  Run r = run({"--mode", "recurrence", a});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err.rfind("⚠️ embed failed for " + a + ": Embedding API returned status 503", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            a + ": DISTILLED (recurred with session #0, sim 0.00) → 0 item(s) (0 facts, 0 "
                "episodes, 0 retired)\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_logs WHERE embedding IS NULL AND "
                   "distilled_at IS NOT NULL"),
            2);
}

TEST_F(RunModeTest, WithoutChatSettingsTheRunStopsWithExitCodeOne) {
  testing_support::clear_model_env();
  Run r = run({"--mode", "batch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY (or DEEPSEEK_API_KEY)\n");
}

}  // namespace
}  // namespace tarnwick::cli::commands::distill

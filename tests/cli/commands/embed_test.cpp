#include "cli/commands/maintenance/embed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli/lib.hpp"
#include "core/store/decisions.hpp"
#include "core/store/facts.hpp"
#include "core/store/vectors.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeOpenAi;

constexpr const char* kUsage = "Usage: tarnwick embed [--db <PATH>] [--limit N] [--facts]";

TEST(EmbedArgs, ParsingAndErrors) {
  struct Case {
    Args args;
    std::string error;  // empty: accepted
    std::optional<std::string> db = std::nullopt;
    uint64_t limit = 0;
    bool facts = false;
  };
  const Case cases[] = {
      {{}, "", std::nullopt, 0, false},
      {{"--db", "a", "--db", "--facts", "--limit", "+3"}, "", "--facts", 3, false},
      {{"--facts", "--limit", "0"}, "", std::nullopt, 0, true},
      {{"--limit", "18446744073709551615"}, "", std::nullopt, 18446744073709551615ull, false},
      {{"--db"}, std::string("--db requires a path\n") + kUsage},
      {{"--facts", "--limit"}, std::string("--limit requires a number\n") + kUsage},
      {{"--limit", "-1"}, "--limit must be a positive integer, got: -1"},
      {{"--limit", "+"}, "--limit must be a positive integer, got: +"},
      {{"--limit", ""}, "--limit must be a positive integer, got: "},
      {{"--limit", "5x"}, "--limit must be a positive integer, got: 5x"},
      {{"--limit", "18446744073709551616"},
       "--limit must be a positive integer, got: 18446744073709551616"},
      {{"--limit", "2", "-v", "--db"}, std::string("unknown flag: -v\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = parse_embed_args(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->db, c.db);
    EXPECT_EQ(r->limit, c.limit);
    EXPECT_EQ(r->facts, c.facts);
  }
}

class EmbedCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_server_ = std::make_unique<FakeOpenAi>(); }
  static void TearDownTestSuite() { suite_server_.reset(); }

  void SetUp() override {
    testing_support::clear_model_env();
    server_.reset();
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() /
           ("tw_embed_cmd_" + std::to_string(getpid()) + "_" + std::to_string(seq++));
    db_ = (dir_ / "nested" / "causal.db").string();
    setenv("TARNWICK_EMBED_API", server_.url().c_str(), 1);
    setenv("TARNWICK_EMBED_KEY", "ek", 1);
    setenv("TARNWICK_EMBED_MODEL", "em", 1);
  }
  void TearDown() override {
    testing_support::clear_model_env();
    fs::remove_all(dir_);
  }

  store::CausalStore open() {
    EXPECT_TRUE(prepare_db_dir(db_).ok());
    auto s = open_store(db_);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return *s;
  }
  int64_t edge(const store::CausalStore& s, const std::string& d, const std::string& o) {
    auto r = store::record_decision_full(s, d, o, "caused", 0.8, std::nullopt, "rule", 1000,
                                         std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r->edge_id : 0;
  }
  int64_t fact(const store::CausalStore& s, const std::string& k, const std::string& v) {
    auto r = store::record_fact(s, k, v, 0.9, "user", "test");
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.value_or(0);
  }
  int64_t count(const store::CausalStore& s, const std::string& sql) {
    auto conn = store::checkout_connection(s);
    auto stmt = conn->conn().prepare(sql);
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE((*stmt)->step().value_or(false));
    return (*stmt)->int64_at(0);
  }

  struct Run {
    int code = -1;
    std::string error;
    std::string out;
    std::string err;
  };
  Run run(const Args& args) {
    std::ostringstream out, err;
    Run r;
    auto res = embed(args, out, err);
    if (res.ok()) {
      r.code = *res;
    } else {
      r.error = res.error().to_string();
    }
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  static inline std::unique_ptr<FakeOpenAi> suite_server_;
  FakeOpenAi& server_ = *suite_server_;
  fs::path dir_;
  std::string db_;
};

TEST_F(EmbedCommandTest, WithoutSettingsOnlyTheHelpAndNoDatabase) {
  testing_support::clear_model_env();
  Run r = run({"--db", db_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Embedding not configured. Set:\n"
                        "  TARNWICK_EMBED_API   (default: TARNWICK_LLM_API)\n"
                        "  TARNWICK_EMBED_KEY   (default: TARNWICK_LLM_KEY)\n"
                        "  TARNWICK_EMBED_MODEL (default: text-embedding-3-small)\n  ",
                        0),
            0u);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5);
  EXPECT_FALSE(fs::exists(dir_));

  r = run({"--db", db_, "--bogus"});
  EXPECT_EQ(r.error, std::string("unknown flag: --bogus\n") + kUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(EmbedCommandTest, BackfillsLiveItemsWithoutVectorsOnce) {
  {
    store::CausalStore s = open();
    const int64_t e1 = edge(s, "d1", "o1");
    const int64_t e2 = edge(s, "decision two", "outcome two");
    const int64_t e3 = edge(s, "d3", "o3");
    const int64_t gone = edge(s, "d4", "o4");
    const std::vector<float> other_model{9, 9};
    ASSERT_TRUE(store::upsert_edge_embedding(s, e2, "other-model", other_model).ok());
    auto conn = store::checkout_connection(s);
    ASSERT_TRUE(conn->conn()
                    .exec("UPDATE causal_edges SET valid_to = 5 WHERE id = " + std::to_string(gone))
                    .ok());
    const int64_t f1 = fact(s, "lang", "rust");
    const int64_t f2 = fact(s, "editor", "vim");
    ASSERT_TRUE(store::invalidate_fact(s, f2).ok());
    (void)e1, (void)e3, (void)f1;
  }
  Run r = run({"--db", db_, "--facts"});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, "Embedder: em @ " + server_.url() +
                       "\n"
                       "Embedding 2 edge(s)...\n"
                       "  [1/2] edge 1 \xE2\x9C\x93\n"
                       "  [2/2] edge 3 \xE2\x9C\x93\n"
                       "\nEmbedding 1 fact(s)...\n"
                       "  [1/1] fact 1 \xE2\x9C\x93\n"
                       "\n=== Embed backfill complete ===\n"
                       "  success: 3\n"
                       "  failed:  0\n");
  json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["body"], R"({"model":"em","input":"d1 o1"})");
  EXPECT_EQ(reqs[2]["body"], R"({"model":"em","input":"lang rust"})");

  store::CausalStore s = open();
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM edge_embeddings WHERE model = 'em'"), 2);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM edge_embeddings WHERE model = 'other-model'"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM agent_facts_embeddings WHERE model = 'em'"), 1);
  {
    auto conn = store::checkout_connection(s);
    auto stmt = conn->conn().prepare("SELECT vector FROM edge_embeddings WHERE edge_id = 1");
    ASSERT_TRUE(stmt.ok() && (*stmt)->step().value_or(false));
    auto blob = store::row_get_blob(**stmt, 0);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(store::decode_vector(*blob).value_or({}), (std::vector<float>{5, 1, -0.5}));
  }

  r = run({"--facts", "--db", db_});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Embedder: em @ " + server_.url() +
                       "\n"
                       "No valid edges missing embeddings.\n"
                       "No valid facts missing embeddings.\n"
                       "\n=== Embed backfill complete ===\n"
                       "  success: 0\n"
                       "  failed:  0\n");
}

TEST_F(EmbedCommandTest, LimitCountsEachTableSeparately) {
  {
    store::CausalStore s = open();
    for (int i = 0; i < 4; ++i) {
      edge(s, "d" + std::to_string(i), "o");
      fact(s, "k" + std::to_string(i), "v");
    }
  }
  Run r = run({"--db", db_, "--limit", "3", "--facts"});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_NE(r.out.find("Embedding 3 edge(s)...\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nEmbedding 3 fact(s)...\n"), std::string::npos);
  r = run({"--db", db_, "--limit", "0"});
  EXPECT_NE(r.out.find("Embedding 1 edge(s)...\n  [1/1] edge 4 \xE2\x9C\x93\n"), std::string::npos)
      << r.out;
}

TEST_F(EmbedCommandTest, FailedItemsAreReportedAndSelectedAgain) {
  {
    store::CausalStore s = open();
    edge(s, "d1", "o1");
    edge(s, "d2", "o2");
  }
  server_.set_default("/embeddings", {{"status", 401}, {"reason", "Bad key"}});
  Run r = run({"--db", db_});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("  [1/2] edge 1 embed failed: Embedding API returned status 401 "
                       "Unauthorized\n  [2/2] edge 2 embed failed: Embedding API returned "
                       "status 401 Unauthorized\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  success: 0\n  failed:  2\n"), std::string::npos);

  server_.reset();
  r = run({"--db", db_});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("  success: 2\n  failed:  0\n"), std::string::npos);
}

TEST_F(EmbedCommandTest, EndpointIsPrintedWithoutCredentials) {
  const std::string api =
      "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/v1/?api_key=secret2";
  setenv("TARNWICK_EMBED_API", api.c_str(), 1);
  Run r = run({"--db", db_});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out.rfind("Embedder: em @ http://127.0.0.1:" + std::to_string(server_.port()) +
                            "/v1/\nNo valid edges missing embeddings.\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

TEST_F(EmbedCommandTest, StoreFailuresEndTheCommand) {
  fs::create_directories(dir_);
  const std::string blocker = (dir_ / "file").string();
  {
    std::ofstream f(blocker);
    for (int i = 0; i < 200; ++i) f << "not a database file\n";
  }
  Run r = run({"--db", blocker + "/sub/causal.db"});
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(r.error.empty());
  r = run({"--db", blocker});
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(r.error.empty());

  // A selected row that cannot be read ends the run with the row-reading error.
  {
    store::CausalStore s = open();
    const int64_t f = fact(s, "k", "v");
    auto conn = store::checkout_connection(s);
    ASSERT_TRUE(conn->conn()
                    .exec("UPDATE agent_facts SET value = X'6869' WHERE id = " + std::to_string(f))
                    .ok());
  }
  r = run({"--db", db_, "--facts"});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.error.rfind("Query failed: ", 0), 0u) << r.error;
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::maintenance

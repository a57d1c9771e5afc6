/*
 * Tests the refute command against a real store from StoreTest. It checks the report on the output
 * stream, the loading lines on the error stream, and, with --store, the grades and JSON details
 * written back into causal_edges. refute finds its store only through TARNWICK_DB, which the
 * fixture points at the fixture's database.
 */
#include "cli/commands/misc/refute.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

class RefuteTest : public store::testing::StoreTest {
 protected:
  // TARNWICK_DB is set after the base SetUp, because db_path() names the database that SetUp
  // prepares.
  void SetUp() override {
    env_.clear_settings();
    StoreTest::SetUp();
    env_.set("TARNWICK_DB", db_path());
  }

  // Clears both streams so each call's output is checked alone; a failed result fails the test and
  // yields -1.
  int run(const Args& args) {
    out_.str("");
    err_.str("");
    auto rc = refute(args, out_, err_);
    EXPECT_TRUE(rc.ok()) << rc.error().to_string();
    return rc.ok() ? *rc : -1;
  }

  tarnwick::testing::EnvGuard env_;
  std::ostringstream out_, err_;
};

// With no edges the report still lists all five grades at 0.0%, with no bars and no sample lines.
TEST_F(RefuteTest, EmptyDatabase) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(err_.str(), "Loading graph from " + db_path() +
                            " (0 edges)...\nGraph: 0 nodes, 0 edges (0 valid)\n");
  EXPECT_EQ(out_.str(),
            "\n=== Refutation Report ===\n"
            "  Total edges graded: 0\n"
            "\n  Grade distribution:\n"
            "    A:    0 (  0.0%) \n"
            "    B:    0 (  0.0%) \n"
            "    C:    0 (  0.0%) \n"
            "    D:    0 (  0.0%) \n"
            "    F:    0 (  0.0%) \n"
            "\n  Sample edges by grade:\n");
}

TEST_F(RefuteTest, GradesActiveEdgesAndStoresCausalVerdicts) {
  // A cause in Chinese created after its effect (temporal refuted, backdoor robust: grade D),
  // and an invalidated edge that is not graded.
  const std::string cause = "我们决定把缓存层迁移到新的集群上面去";  // 18 characters, 54 bytes
  // d1 (time 5) is newer than its effect o1 (time 2), so the temporal check refutes it. The second
  // edge has valid_to 3, so it counts among the 2 edges loaded but not among the 1 valid edge that
  // is graded. The 4 chunk ids give 4 nodes.
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1', '" + cause +
       "', 5), "
       "('o1', 'latency fell', 2), ('d2', 'old idea', 6), ('o2', 'old result', 7)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
      "discovered_at, valid_to) VALUES ('d1', 'o1', 'caused', 0.9, 1, 1, NULL), "
      "('d2', 'o2', 'caused', 0.9, 2, 1, 3)");

  EXPECT_EQ(run({"--db", "/elsewhere.db"}), 0);  // other arguments are ignored
  EXPECT_NE(err_.str().find("(2 edges)...\nGraph: 4 nodes, 2 edges (1 valid)\n"), std::string::npos)
      << err_.str();
  // A grade holding 100% of edges draws 40 full blocks; grades at 0% draw none.
  std::string full_bar;
  for (int i = 0; i < 40; ++i) full_bar += "\u2588";
  // The sample shows the cause cut to its first 13 characters, with whole multibyte characters
  // kept.
  EXPECT_EQ(out_.str(),
            "\n=== Refutation Report ===\n"
            "  Total edges graded: 1\n"
            "\n  Grade distribution:\n"
            "    A:    0 (  0.0%) \n"
            "    B:    0 (  0.0%) \n"
            "    C:    0 (  0.0%) \n"
            "    D:    1 (100.0%) " +
                full_bar +
                "\n"
                "    F:    0 (  0.0%) \n"
                "\n  Sample edges by grade:\n"
                "\n    Grade D:\n"
                "      [???\u2713\u2717] 我们决定把缓存层迁移到新的 \u2192 latency fell\n");
  // A run without --store adds no refutation columns to causal_edges.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('causal_edges') "
                   "WHERE name LIKE 'refutation_%'"),
            0);

  // The second pass starts with the columns already present and the grade overwritten to 'Z', so
  // it shows that --store recomputes and overwrites stored grades. The invalidated edge 2 stays
  // without a grade.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(run({"--store"}), 0);
    EXPECT_NE(err_.str().find("\n  Storing grades in DB...\n  Stored grades for 1 edges\n"),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(*text("SELECT refutation_grade FROM causal_edges WHERE id = 1"), "D");
    EXPECT_FALSE(text("SELECT refutation_grade FROM causal_edges WHERE id = 2").has_value());
    const std::string detail = *text("SELECT refutation_detail FROM causal_edges WHERE id = 1");
    // rfind at position 0 tests for a prefix: the detail is a JSON array whose first entry is the
    // confounder check and whose last is temporal, with a score of -3.0.
    EXPECT_EQ(detail.rfind("[{\"detail\":\"Only 0 shared neighbors \u2014 too sparse to judge "
                           "overlap\",\"name\":\"confounder\",\"result\":\"inconclusive\","
                           "\"score\":0.5},{",
                           0),
              0u)
        << detail;
    EXPECT_NE(detail.find("\"name\":\"corroboration\",\"result\":\"inconclusive\",\"score\":0.0}"),
              std::string::npos);
    EXPECT_NE(detail.find("\"name\":\"temporal\",\"result\":\"refuted\",\"score\":-3.0}]"),
              std::string::npos);
    exec("UPDATE causal_edges SET refutation_grade = 'Z' WHERE id = 1");
  }
}

// The missing parent folder makes opening fail before either stream gets any text.
TEST_F(RefuteTest, UnopenableStoreFailsBeforePrinting) {
  env_.set("TARNWICK_DB", dir_.file("missing/causal.db"));
  auto rc = refute({}, out_, err_);
  EXPECT_FALSE(rc.ok());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

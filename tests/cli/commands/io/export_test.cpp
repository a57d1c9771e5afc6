#include "cli/commands/io/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "cli/commands/io/json_line.hpp"
#include "core/util/clock.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/leftovers.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::io {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // the user who plants links

TEST(JsonLineFormat, Floats) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.85, "0.85"},
      {1.0, "1.0"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-9, "2.5e-9"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-123.25, "-123.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_json_float(v), want) << v;
}

TEST(JsonLineFormat, StringEscapes) {
  std::string out;
  append_json_string(out, std::string("a\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(out, "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
}

TEST(JsonLineFormat, ContentChunkIds) {
  EXPECT_EQ(content_chunk_id("abc"), "impe71fa2190541574b");
  EXPECT_EQ(content_chunk_id(""), "impcbf29ce484222325");
}

class ExportTest : public store::testing::StoreTest {
 protected:
  ExportSummary run(const ExportOptions& o) {
    auto r = export_jsonl(store(), o);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? std::move(r).value() : ExportSummary{};
  }
};

// The bytes every peer hashes: member order, escapes, floats, nulls, truth values, and the
// first-row-wins chunk table (the same text under two stored ids is one chunk).
TEST_F(ExportTest, GoldenLines) {
  clock::ScopedFakeClock fake(1700000000);
  exec("INSERT INTO chunks (id, text, created_at) VALUES "
       "('c1', 'd \"q\" \\ \u00e9\t\x01', 10), ('c2', 'outcome', 11), ('c3', 'outcome', 99), "
       "('c4', 'Bearer abcd1234', 12)");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at,"
       " valid_to, task_tag, outcome_polarity, discovered_by) VALUES "
       "('c1', 'c2', 'caused', 9e999, 5, 6, NULL, 't', 'positive', 'human'),"
       "('c4', 'c3', 'enabled', 0.00001, 2, 7, 8, NULL, NULL, 'llm_inferred')");
  exec("INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, "
       "discovered_at, valid_from, valid_to, strata_count, strata, confounded, simpson) VALUES "
       "('c1', 'c4', 'refines', 'p', 1e16, 20, 21, NULL, 3, 's', 0, 7),"
       "('c2', 'c1', 'repeated', NULL, 2.5e-9, 22, NULL, 23, NULL, NULL, NULL, NULL)");
  ExportOptions all;
  all.include_invalidated = true;
  const ExportSummary s = run(all);
  const std::vector<std::string> want = {
      R"({"exported_at":1700000000,"format_version":1,"source":"tarnwick","type":"header"})",
      "{\"created_at\":10,\"id\":\"imp35a3d297029e7c08\",\"text\":\"d \\\"q\\\" \\\\ \u00e9\\t\\u0001\","
      "\"type\":\"chunk\"}",
      R"({"created_at":11,"id":"imp75fe2a8465b02e53","text":"outcome","type":"chunk"})",
      R"({"created_at":12,"id":"impeee0284e09b6e750","text":"Bearer [REDACTED]","type":"chunk"})",
      R"({"confidence":null,"discovered_at":6,"discovered_by":"human","event_time":5,"from_id":"imp35a3d297029e7c08","outcome_polarity":"positive","relation":"caused","task_tag":"t","to_id":"imp75fe2a8465b02e53","type":"edge","valid_to":null})",
      R"({"confidence":0.00001,"discovered_at":7,"discovered_by":"llm_inferred","event_time":2,"from_id":"impeee0284e09b6e750","outcome_polarity":null,"relation":"enabled","task_tag":null,"to_id":"imp75fe2a8465b02e53","type":"edge","valid_to":8})",
      R"({"confidence":1e16,"confounded":false,"discovered_at":20,"from_id":"imp35a3d297029e7c08","pattern":"p","relation":"refines","simpson":true,"strata":"s","strata_count":3,"to_id":"impeee0284e09b6e750","type":"meta_edge","valid_from":21,"valid_to":null})",
      R"({"confidence":2.5e-9,"confounded":null,"discovered_at":22,"from_id":"imp75fe2a8465b02e53","pattern":null,"relation":"repeated","simpson":null,"strata":null,"strata_count":null,"to_id":"imp35a3d297029e7c08","type":"meta_edge","valid_from":null,"valid_to":23})",
  };
  EXPECT_EQ(s.lines, want);
  EXPECT_EQ(s.chunks, 3u);
  EXPECT_EQ(s.edges, 2u);
  EXPECT_EQ(s.meta_edges, 2u);
  EXPECT_EQ(s.redacted, 1u);
  // Counting alone gives the same figures.
  auto n = export_counts(store(), all);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::tie(n->chunks, n->edges, n->meta_edges), std::tie(s.chunks, s.edges, s.meta_edges));
}

TEST_F(ExportTest, Filters) {
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1), "
       "('c', 'C', 1), ('d', 'D', 1)");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at,"
       " valid_to, task_tag) VALUES ('a', 'b', 'caused', 0.9, 100, 1, NULL, 'x'),"
       "('c', 'd', 'caused', 0.2, 50, 1, NULL, NULL), ('a', 'd', 'caused', 0.9, 100, 1, 5, 'x')");
  exec("INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, discovered_at, "
       "valid_to) VALUES ('c', 'd', 'similar_to', 0.1, 1, NULL), ('a', 'c', 'refines', 0.1, 1, 9)");
  struct Case {
    const char* name;
    ExportOptions o;
    uint64_t chunks, edges, meta;
  };
  ExportOptions tag;
  tag.task_tag = "x";
  ExportOptions conf;
  conf.min_confidence = 0.5;
  ExportOptions since;
  since.since = 60;
  ExportOptions all;
  all.include_invalidated = true;
  const Case cases[] = {
      {"defaults", {}, 4, 2, 1},
      {"task tag", tag, 4, 1, 1},
      {"min confidence", conf, 4, 1, 1},
      {"since", since, 4, 1, 1},
      {"invalidated included", all, 4, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExportSummary s = run(c.o);
    EXPECT_EQ(s.chunks, c.chunks);
    EXPECT_EQ(s.edges, c.edges);
    EXPECT_EQ(s.meta_edges, c.meta);
    EXPECT_EQ(s.lines.size(), 1 + c.chunks + c.edges + c.meta);
    auto n = export_counts(store(), c.o);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::tie(n->chunks, n->edges, n->meta_edges), std::tie(s.chunks, s.edges, s.meta_edges));
  }
}

// Tens of thousands of rows are read, encoded and written out in pieces: lines keep store
// order, a text met again far later keeps its first row's created_at, redactions are counted
// over all pieces, and a bad value deep in the rows still fails the whole export.
TEST_F(ExportTest, ManyRowsKeepStoreOrderAndFailWhole) {
  constexpr int kEdges = 40000;
  constexpr size_t kTexts = 36000;
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
       "INSERT INTO chunks (id, text, created_at) SELECT 'c' || i, CASE WHEN (i % 36000) % 997 = 0 "
       "THEN 'Bearer tok' || (i % 36000) ELSE 'text ' || (i % 36000) END, i FROM n");
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
       "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
       "SELECT 'c' || i, 'c' || ((i + 1) % 40000), 'caused', i, i FROM n");
  exec("INSERT INTO meta_causal_edges (from_id, to_id, relation, discovered_at) VALUES "
       "('c39999', 'c1', 'repeated', 1)");
  ExportOptions all;
  all.include_invalidated = true;
  {
    const ExportSummary s = run(all);
    EXPECT_EQ(s.edges, static_cast<uint64_t>(kEdges));
    EXPECT_EQ(s.meta_edges, 1u);
    EXPECT_EQ(s.chunks, kTexts);
    EXPECT_EQ(s.redacted, 37u);  // the secret texts: every 997th of the 36,000
    ASSERT_EQ(s.lines.size(), 1 + kTexts + kEdges + 1);
    for (int i = 0; i < kEdges; ++i) {
      const std::string_view line = s.lines.view(1 + kTexts + static_cast<size_t>(i));
      ASSERT_NE(line.find(fmt::format("\"event_time\":{},", i)), std::string_view::npos) << line;
    }
    EXPECT_NE(s.lines.view(s.lines.size() - 1).find("\"type\":\"meta_edge\""),
              std::string_view::npos);
    // Chunk lines come in id order; 'text 5' is first brought by c5, again by c36005.
    const std::string id = content_chunk_id("text 5");
    std::string_view previous;
    size_t found = 0;
    for (size_t i = 1; i <= kTexts; ++i) {
      const std::string_view line = s.lines.view(i);
      const std::string_view line_id = line.substr(line.find("\"id\":\"") + 6, 19);
      ASSERT_LT(previous, line_id);
      previous = line_id;
      if (line_id != id) continue;
      ++found;
      EXPECT_EQ(line.rfind("{\"created_at\":5,", 0), 0u) << line;
    }
    EXPECT_EQ(found, 1u);
    std::string joined;
    for (std::string_view line : s.lines) (joined += line) += '\n';
    EXPECT_EQ(s.lines.text(), joined);
  }
  exec("UPDATE causal_edges SET discovered_at = 'late' WHERE event_time = 36500");
  for (bool counts_only : {false, true}) {
    auto r = counts_only ? export_counts(store(), all) : export_jsonl(store(), all);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("index: 10, name: discovered_at"), std::string::npos)
        << r.error().message();
  }
}

TEST_F(ExportTest, CommandWritesFileAndReportsArgumentErrors) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'password=x', 1), ('b', 'B', 1)");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES "
       "('a', 'b', 'caused', 1, 1)");
  const std::string file = dir_.file("out.jsonl");
  std::ostringstream out, err;
  auto rc = export_command({file, "--db", db_path(), "--no-redact"}, out, err);
  ASSERT_TRUE(rc.ok()) << rc.error().to_string();
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(out.str().find("  redacted:    0 (redaction disabled)\n"), std::string::npos);
  std::filesystem::perms p = std::filesystem::status(file).permissions();
  EXPECT_EQ(p & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);

  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"f", "--since", "12x"}, "--since must be an integer, got: 12x"},
      {{"f", "--min-confidence", "abc"}, "--min-confidence must be a float, got: abc"},
      {{"f", "--db"}, "--db requires a path\nUsage: tarnwick export"},
      {{"f", "--bogus"}, "unknown flag: --bogus\nUsage: tarnwick export"},
      {{"f", "g"}, "unexpected extra argument: g\nUsage: tarnwick export"},
  };
  for (const Case& c : cases) {
    auto r = export_command(c.args, out, err);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
  err.str("");
  auto none = export_command({"--since", "-5"}, out, err);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 1);
  EXPECT_EQ(err.str().rfind("Usage: tarnwick export <file.jsonl>", 0), 0u);
}

// A link in a sticky world-writable folder is followed only as the kernel's rule for such folders
// would follow it: a link of another user (who is not the folder's owner) is refused, even behind
// a link of ours, and what it points to keeps its bytes and permissions. A file that is replaced
// keeps at most the permissions it had.
TEST_F(ExportTest, CommandFollowsLinksOnlyWhereTheRuleForSharedFoldersAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  const fs::path shared = dir_.path() / "shared";
  const fs::path theirs = dir_.path() / "theirs";  // a sticky folder of the other user
  const fs::path mine = dir_.path() / "mine";
  for (const fs::path& folder : {shared, theirs, mine}) fs::create_directory(folder);
  ::chmod(shared.c_str(), 01777);
  ::chmod(theirs.c_str(), 01777);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  const fs::path secret = mine / "secret";
  const auto plant_secret = [&] {
    std::ofstream(secret, std::ios::trunc) << "root only";
    ::chmod(secret.c_str(), 0600);
  };
  const auto link = [](const fs::path& to, const fs::path& at, uid_t owner) {
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  link(secret, shared / "planted", kOther);
  link(shared / "planted", mine / "chained", ::geteuid());
  link(secret, shared / "own", ::geteuid());
  link(secret, theirs / "owners", kOther);
  struct Case {
    const char* name;
    fs::path file;
    std::string error;  // empty: written through to the secret file
  };
  const std::string refused = "symbolic link of another user in a sticky folder, not followed";
  const Case cases[] = {
      {"another user's link", shared / "planted", (shared / "planted").string() + ": " + refused},
      {"behind a link of ours", mine / "chained",
       (mine / "chained").string() + ": " + (shared / "planted").string() + ": " + refused},
      {"a link of ours", shared / "own", ""},
      {"the folder owner's link", theirs / "owners", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant_secret();
    std::ostringstream out, err;
    auto rc = export_command({c.file.string(), "--db", db_path()}, out, err);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_symlink(c.file));
    std::ifstream in(secret);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.error.empty()) {
      ASSERT_TRUE(rc.ok()) << rc.error().to_string();
      EXPECT_NE(bytes.find("\"type\":\"header\""), std::string::npos) << bytes;
    } else {
      ASSERT_FALSE(rc.ok());
      EXPECT_EQ(rc.error().to_string(), c.error);
      EXPECT_EQ(bytes, "root only");
    }
  }
  for (const fs::path& folder : {shared, theirs, mine}) {
    for (auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// A killed export whose pid this process has now left its temp files beside the output.
TEST_F(ExportTest, CommandPassesOverTempFilesLeftBehind) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES "
       "('a', 'b', 'caused', 1, 1)");
  const auto planted = tarnwick::testing::plant_leftovers(dir_.path(), ".out.jsonl");
  ASSERT_FALSE(planted.empty());
  std::ostringstream out, err;
  auto rc = export_command({dir_.file("out.jsonl"), "--db", db_path()}, out, err);
  ASSERT_TRUE(rc.ok()) << rc.error().to_string();
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(out.str().find("  edges:       1\n"), std::string::npos) << out.str();
  EXPECT_EQ(tarnwick::testing::leftovers_touched(planted), 0u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::io

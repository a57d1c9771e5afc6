#include "cli/commands/io/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "cli/commands/io/json_line.hpp"
#include "core/util/clock.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/leftovers.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli::commands::io {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // the user who plants links

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temp files an export left in `folder`.
std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Works in `folder` for one scope.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

// Points this process's descriptor `at` (1 or 2) at `fd` for one scope, as a shell's redirection
// would, and back after.
class Redirected {
 public:
  Redirected(int at, int fd) : at_(at) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved_ = ::dup(at_);
    ::dup2(fd, at_);
  }
  ~Redirected() {
    std::fflush(nullptr);
    ::dup2(saved_, at_);
    ::close(saved_);
  }
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;

 private:
  int at_;
  int saved_;
};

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

// A new file below folders reached through links is created there (relative and absolute paths,
// chains of links, ".." taken physically as the kernel takes it); a link at the name leads to an
// existing file only, and a missing folder is no new file.
TEST_F(ExportTest, CommandWritesNewFilesBelowLinkedFolders) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  const fs::path root = dir_.path();
  const fs::path real = root / "real";
  fs::create_directories(real / "sub");
  for (const char* name : {"old.jsonl", "target.jsonl"}) {
    std::ofstream(real / name) << "old";
    ::chmod((real / name).c_str(), 0640);
  }
  fs::create_symlink("real", root / "linkdir");
  fs::create_symlink(real, root / "abslink");
  fs::create_symlink("linkdir", root / "chain");
  fs::create_symlink("real/sub", root / "deep");
  fs::create_symlink("real/target.jsonl", root / "tofile");
  fs::create_symlink("nothing", root / "dangling");
  fs::create_symlink("linkdir/missing.jsonl", root / "dangling-in-link");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  struct Case {
    const char* name;
    std::string file;
    fs::path written;   // empty when `error` is expected
    std::string error;  // the whole error text
  };
  const Case cases[] = {
      {"a new file below a linked folder", "linkdir/new.jsonl", real / "new.jsonl", ""},
      {"absolute, through a link", (root / "abslink/new-abs.jsonl").string(),
       real / "new-abs.jsonl", ""},
      {"a chain of links", "chain/sub/new-chain.jsonl", real / "sub/new-chain.jsonl", ""},
      {"\"..\" below a linked folder", "deep/../up.jsonl", real / "up.jsonl", ""},
      {"an existing file below a linked folder", "linkdir/old.jsonl", real / "old.jsonl", ""},
      {"a link of ours at the name", "tofile", real / "target.jsonl", ""},
      {"a plain relative path", "out.jsonl", root / "out.jsonl", ""},
      {"a path from \".\"", "./real/sub/dot.jsonl", real / "sub/dot.jsonl", ""},
      {"a dangling link at the name", "dangling", {}, "dangling: No such file or directory"},
      {"a link at the name to nothing in a linked folder",
       "dangling-in-link",
       {},
       "dangling-in-link: No such file or directory"},
      {"a missing folder below a linked folder",
       "linkdir/nodir/x.jsonl",
       {},
       "linkdir/nodir/x.jsonl: No such file or directory"},
      {"a missing folder", "nodir/x.jsonl", {}, "nodir/x.jsonl: No such file or directory"},
      {"a linked folder", "linkdir", {}, "linkdir: Is a directory"},
      {"a folder ending in a slash", "real/", {}, "real/: Is a directory"},
      {"a file taken for a folder", "real/old.jsonl/x", {}, "real/old.jsonl/x: Not a directory"},
      {"a loop of links", "loop1", {}, "loop1: Too many levels of symbolic links"},
  };
  InFolder in(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    auto rc = export_command({c.file, "--db", db_path()}, out, err);
    if (c.written.empty()) {
      ASSERT_FALSE(rc.ok());
      EXPECT_EQ(rc.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(rc.ok()) << rc.error().to_string();
    EXPECT_EQ(read_file(c.written).rfind("{\"exported_at\":", 0), 0u) << read_file(c.written);
    struct stat st {};
    ASSERT_EQ(::lstat(c.written.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.written.filename() == "old.jsonl" || c.written.filename() == "target.jsonl") {
      EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps at most what it had
    }
  }
  EXPECT_TRUE(fs::is_symlink(root / "tofile"));
  EXPECT_TRUE(fs::is_symlink(root / "dangling"));
  EXPECT_FALSE(fs::exists(real / "missing.jsonl"));
  // ".." went from real/sub up to real, not to the folder that holds the link.
  EXPECT_FALSE(fs::exists(root / "up.jsonl"));
  for (const fs::path& folder : {root, real, real / "sub"}) {
    EXPECT_EQ(temp_files_in(folder), std::vector<std::string>{}) << folder;
  }
}

// A path that names one of the process's own descriptors is written through that descriptor as
// the shell set it up, as `cat` would: after what a ">>" log held, at the offset a ">" left, into
// a pipe as a stream; the file is never replaced, truncated, reopened or closed. When that is
// standard output (fd 1, a copy of it as `3>&1` makes, or the same file opened apart as
// `3>f >f` and `3>>f >>f` make), the summary goes to standard error.
TEST_F(ExportTest, CommandWritesThroughItsOwnDescriptors) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  clock::ScopedFakeClock fake(1700000000);
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES "
      "('a', 'b', 'caused', 1, 1)");
  const std::string lines = run({}).lines.text();
  ASSERT_FALSE(lines.empty());
  const fs::path root = dir_.path();
  fs::create_symlink("/dev/stdout", root / "to-stdout");
  fs::create_symlink(fmt::format("/proc/{}/fd/1", ::getpid()), root / "to-fd");
  const std::string by_pid = fmt::format("/proc/{}/fd/1", ::getpid());
  constexpr int kCopy = 77;  // a copy of standard output, as `77>&1` makes
  ASSERT_EQ(::fcntl(kCopy, F_GETFD), -1);
  struct Path {
    std::string file;
    int at;              // the descriptor it names, or kCopy (a copy of 1)
    bool apart = false;  // kCopy is the file opened again, not a copy of 1
  };
  const Path paths[] = {
      {"/dev/stdout", 1},     {"/dev/fd/1", 1},
      {"/proc/self/fd/1", 1}, {"/proc/thread-self/fd/1", 1},
      {"//dev//./stdout", 1}, {"to-stdout", 1},
      {"to-fd", 1},           {by_pid, 1},
      {"/dev/stderr", 2},     {"/dev/fd/2", 2},
      {"/dev/fd/77", kCopy},  {"/proc/self/fd/77", kCopy},
      {"/dev/fd/77", kCopy, true}, {"/proc/self/fd/77", kCopy, true},
  };
  struct Shell {
    const char* name;
    int flags;
    std::string before;  // what the file holds as the shell opens it
    off_t offset;        // where the shell's descriptor stands
  };
  const Shell shells[] = {
      {">> log", O_WRONLY | O_APPEND, "kept\n", 0},
      {"> file, after a first line", O_WRONLY, "first\n", 6},
      {"a descriptor moved back", O_WRONLY, "0123456789\n", 4},
  };
  InFolder in(root);
  const fs::path log = root / "log.txt";
  for (const Path& p : paths) {
    for (const Shell& sh : shells) {
      SCOPED_TRACE(fmt::format("{}{} with {}", p.file, p.apart ? " opened apart" : "", sh.name));
      std::ofstream(log, std::ios::trunc) << sh.before;
      struct stat before {};
      ASSERT_EQ(::stat(log.c_str(), &before), 0);
      const int fd = ::open(log.c_str(), sh.flags | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, sh.offset, SEEK_SET), sh.offset);
      // The target's own opening, where standard output has another one of the same file.
      const int target = p.apart ? ::open(log.c_str(), sh.flags | O_CLOEXEC) : fd;
      ASSERT_GE(target, 0);
      ASSERT_EQ(::lseek(target, sh.offset, SEEK_SET), sh.offset);
      std::ostringstream out, err;
      Result<int> rc = 0;
      bool still_open = false;
      {
        Redirected redirected(p.at == kCopy ? 1 : p.at, fd);
        if (p.at == kCopy) {
          ASSERT_EQ(::dup2(p.apart ? target : 1, kCopy), kCopy);
        }
        rc = export_command({p.file, "--db", db_path()}, out, err);
        still_open = ::fcntl(p.at, F_GETFD) != -1;
        if (p.at == kCopy) ::close(kCopy);
      }
      ASSERT_TRUE(rc.ok()) << rc.error().to_string();
      EXPECT_TRUE(still_open);
      const off_t end = ::lseek(target, 0, SEEK_CUR);
      if (p.apart) ::close(target);
      ::close(fd);
      const std::string want =
          (sh.flags & O_APPEND) != 0 ? sh.before + lines : sh.before.substr(0, sh.offset) + lines;
      EXPECT_EQ(read_file(log), want);
      EXPECT_EQ(end, static_cast<off_t>(want.size()));  // the shell's descriptor moved on
      struct stat after {};
      ASSERT_EQ(::stat(log.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not one renamed over it
      const bool to_stdout = p.at != 2;
      EXPECT_EQ((to_stdout ? err : out).str().rfind("=== Export complete ===\n", 0), 0u);
      EXPECT_EQ((to_stdout ? out : err).str(), "");
    }
  }
  EXPECT_EQ(temp_files_in(root), std::vector<std::string>{});

  // Into a pipe as a stream, read to its end by another thread.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string streamed;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) streamed.append(buf, n);
  });
  {
    Redirected redirected(1, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::ostringstream out, err;
    auto rc = export_command({"/dev/stdout", "--db", db_path()}, out, err);
    EXPECT_TRUE(rc.ok()) << rc.error().to_string();
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("=== Export complete ===\n"), std::string::npos);
  }
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(streamed, lines);

  // A reader that went away, with SIGPIPE ignored as in a host process: a clear error.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  {
    Redirected redirected(1, pipe_fds[1]);
    std::ostringstream out, err;
    auto rc = export_command({"/dev/stdout", "--db", db_path()}, out, err);
    ASSERT_FALSE(rc.ok());
    EXPECT_EQ(rc.error().to_string(), "/dev/stdout: Broken pipe");
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(pipe_fds[1]);

  // A descriptor that is not open.
  std::ostringstream out, err;
  auto rc = export_command({"/dev/fd/987", "--db", db_path()}, out, err);
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().to_string(), "/dev/fd/987: Bad file descriptor");

  // "/dev/stdout/" asks for a folder: refused, and what standard output leads to stays as it is.
  std::ofstream(log, std::ios::trunc) << "kept\n";
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    Redirected redirected(1, fd);
    rc = export_command({"/dev/stdout/", "--db", db_path()}, out, err);
  }
  ::close(fd);
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().to_string(), "/dev/stdout/: Not a directory");
  EXPECT_EQ(read_file(log), "kept\n");
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// A FIFO and a device are written as they are: the FIFO's reader gets the lines, a device node
// stays the device it is.
TEST_F(ExportTest, CommandWritesFifosAndDevicesAsTheyAre) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES "
      "('a', 'b', 'caused', 1, 1)");
  clock::ScopedFakeClock fake(1700000000);
  const std::string lines = run({}).lines.text();
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_file(fifo); });
  std::ostringstream out, err;
  auto rc = export_command({fifo.string(), "--db", db_path()}, out, err);
  reader.join();
  ASSERT_TRUE(rc.ok()) << rc.error().to_string();
  EXPECT_EQ(got, lines);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(err.str(), "");

  // Standard output on that FIFO too, opened apart (`export fifo >fifo`): the reader gets the
  // lines alone, the summary goes to standard error. Held read-write so that no open waits.
  {
    const int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const int read_end = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_end, 0);
    std::thread apart_reader([&] {
      got.clear();
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_end, buf, sizeof buf)) > 0) got.append(buf, n);
    });
    std::ostringstream apart_out, apart_err;
    {
      Redirected redirected(1, held);
      rc = export_command({fifo.string(), "--db", db_path()}, apart_out, apart_err);
    }
    ::close(held);
    apart_reader.join();
    ::close(read_end);
    ASSERT_TRUE(rc.ok()) << rc.error().to_string();
    EXPECT_EQ(got, lines);
    EXPECT_EQ(apart_out.str(), "");
    EXPECT_EQ(apart_err.str().rfind("=== Export complete ===\n", 0), 0u);
  }

  // A device node of its own, so that no fault here can touch the machine's /dev/null.
  const fs::path null = dir_.path() / "null";
  if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    rc = export_command({null.string(), "--db", db_path()}, out, err);
    ASSERT_TRUE(rc.ok()) << rc.error().to_string();
    EXPECT_TRUE(fs::is_character_file(null));
    // A character device opened twice holds no data to spoil: the summary stays where standard
    // output goes (`export /dev/fd/3 3>/dev/null >/dev/null` shows nothing).
    const int shell_out = ::open(null.c_str(), O_WRONLY | O_CLOEXEC);
    const int target = ::open(null.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(shell_out, 0);
    ASSERT_GE(target, 0);
    std::ostringstream null_out, null_err;
    {
      Redirected redirected(1, shell_out);
      rc = export_command({fmt::format("/dev/fd/{}", target), "--db", db_path()}, null_out,
                          null_err);
    }
    ::close(shell_out);
    ::close(target);
    ASSERT_TRUE(rc.ok()) << rc.error().to_string();
    EXPECT_EQ(null_out.str().rfind("=== Export complete ===\n", 0), 0u);
    EXPECT_EQ(null_err.str(), "");
  }
  EXPECT_EQ(temp_files_in(dir_.path()), std::vector<std::string>{});
}

// Another user who keeps swapping a link to its own FIFO in and out at the export's name in a
// sticky folder never gets a byte of the export: the name the check passed is the name written,
// with no second lookup by name in between.
TEST_F(ExportTest, CommandWritesNothingThroughALinkSwappedInAfterItsCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // the other user passes through
  const fs::path shared = dir_.path() / "shared";    // sticky, world-writable, root's
  const fs::path theirs = dir_.path() / "theirs";    // the other user's own folder
  fs::create_directory(shared);
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  const fs::path fifo = theirs / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kOther, kOther), 0);
  const fs::path name = shared / "out.jsonl";

  int stop[2], counted[2];  // stop: closed when the children are to end; counted: bytes read
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(counted), 0);
  const auto become_other = [&] {
    ::close(stop[1]);
    ::close(counted[0]);
    ::alarm(30);  // ends a child the parent failed to stop
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) _exit(2);
  };
  const auto stopped = [&](int timeout_ms) {
    pollfd p{stop[0], POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  };
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    become_other();
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) _exit(3);
    uint64_t total = 0;
    static char buf[65536];
    for (bool last = false;;) {
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<uint64_t>(n);
      if (last) break;
      last = stopped(1);
    }
    if (::write(counted[1], &total, sizeof total) != static_cast<ssize_t>(sizeof total)) _exit(4);
    _exit(0);
  }
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    become_other();
    for (uint64_t i = 1;; ++i) {
      (void)::symlink(fifo.c_str(), name.c_str());
      (void)::unlink(name.c_str());
      if (i % 64 == 0 && stopped(0)) break;
    }
    _exit(0);
  }
  ::close(stop[0]);
  ::close(counted[1]);

  const std::string refused =
      name.string() + ": symbolic link of another user in a sticky folder, not followed";
  int written = 0, refusals = 0, exports = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (; exports < 300 && std::chrono::steady_clock::now() < deadline; ++exports) {
    ::unlink(name.c_str());  // a file of the last export would keep the other user out
    std::ostringstream out, err;
    auto rc = export_command({name.string(), "--db", db_path()}, out, err);
    if (rc.ok()) {
      ++written;
    } else if (rc.error().to_string() == refused) {
      ++refusals;
    } else {
      ADD_FAILURE() << rc.error().to_string();
    }
  }
  ::close(stop[1]);
  EXPECT_EQ(tarnwick::testing::wait_guarded(swapper, std::chrono::seconds(10)), 0);
  EXPECT_EQ(tarnwick::testing::wait_guarded(reader, std::chrono::seconds(10)), 0);
  uint64_t leaked = ~uint64_t{0};
  EXPECT_EQ(::read(counted[0], &leaked, sizeof leaked), static_cast<ssize_t>(sizeof leaked));
  ::close(counted[0]);
  EXPECT_EQ(leaked, 0u) << "bytes of " << exports << " exports read from the other user's FIFO";
  EXPECT_GT(written, 0);
  EXPECT_GT(refusals, 0);  // the other user's link was there for some checks: the race ran
  EXPECT_EQ(written + refusals, exports);
  EXPECT_EQ(temp_files_in(shared), std::vector<std::string>{});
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

// Everything below `folder`: each file's bytes, each link's text, each folder.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_symlink()) {
      seen[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      seen[name] = "folder";
    } else {
      seen[name] = read_file(e.path());
    }
  }
  return seen;
}

// An export whose file is the store it reads, or one of the files SQLite keeps beside it (as
// SQLite names them: beside the store's final name once links are followed), is refused before
// the store is opened: nothing is written or made, whether the file exists yet or not. A file of
// the same name in another folder is an ordinary export.
TEST_F(ExportTest, CommandRefusesToWriteOverTheStoreItReads) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  store_.reset();
  const fs::path root = fs::canonical(dir_.path());
  const std::string store_file = (root / "causal.db").string();
  fs::create_directory(root / "sub");
  fs::create_symlink("causal.db", root / "tostore");
  fs::create_hard_link(store_file, root / "hard.db");
  fs::create_symlink("causal.db", root / "dblink");
  fs::create_symlink("made.db", root / "pending.db");
  const auto refusal = [&](const std::string& file, const std::string& what,
                           const std::string& named) {
    return fmt::format("{}: this is {} ({}); choose another file", file, what,
                       (root / named).string());
  };
  const std::string the_store = "the store being exported";
  struct Case {
    const char* name;
    Args args;
    std::string error;
    bool stdout_on_store = false;  // standard output appends to the store, as `>> causal.db`
  };
  const Case cases[] = {
      {"by name", {"causal.db", "--db", "causal.db"}, refusal("causal.db", the_store, "causal.db")},
      {"by absolute path",
       {store_file, "--db", "causal.db"},
       refusal(store_file, the_store, "causal.db")},
      {"a relative path to an absolute --db",
       {"sub/../causal.db", "--db", store_file},
       refusal("sub/../causal.db", the_store, "causal.db")},
      {"a link at the name",
       {"tostore", "--db", "causal.db"},
       refusal("tostore", the_store, "causal.db")},
      {"a hard link", {"hard.db", "--db", "causal.db"}, refusal("hard.db", the_store, "causal.db")},
      {"the default store", {"causal.db"}, refusal("causal.db", the_store, "causal.db")},
      {"a store named through a link",
       {"causal.db", "--db", "dblink"},
       refusal("causal.db", the_store, "causal.db")},
      {"the log beside a linked store's target",
       {"causal.db-wal", "--db", "dblink"},
       refusal("causal.db-wal", "the store's write-ahead log", "causal.db-wal")},
      {"the shared-memory index",
       {"causal.db-shm", "--db", "causal.db"},
       refusal("causal.db-shm", "the store's shared-memory index", "causal.db-shm")},
      {"the rollback journal",
       {store_file + "-journal"},
       refusal(store_file + "-journal", "the store's rollback journal", "causal.db-journal")},
      {"a store not made yet",
       {"new.db", "--db", "new.db"},
       refusal("new.db", the_store, "new.db")},
      {"the log of a store not made yet",
       {"new.db-wal", "--db", "new.db"},
       refusal("new.db-wal", "the store's write-ahead log", "new.db-wal")},
      {"a store named by a dangling link",
       {"made.db", "--db", "pending.db"},
       refusal("made.db", the_store, "made.db")},
      {"standard output onto the store",
       {"/dev/stdout", "--db", "causal.db"},
       refusal("/dev/stdout", the_store, "causal.db"),
       true},
  };
  InFolder in(root);
  env.set("TARNWICK_DB", store_file);
  const std::map<std::string, std::string> before = snapshot(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    Result<int> rc = 0;
    if (c.stdout_on_store) {
      const int fd = ::open(store_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      Redirected redirected(1, fd);
      ::close(fd);
      rc = export_command(c.args, out, err);
    } else {
      rc = export_command(c.args, out, err);
    }
    ASSERT_FALSE(rc.ok());
    EXPECT_EQ(rc.error().to_string(), c.error);
    EXPECT_EQ(rc.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(out.str() + err.str(), "");
    EXPECT_TRUE(snapshot(root) == before);
  }

  std::ostringstream out, err;
  auto rc = export_command({"sub/causal.db", "--db", "causal.db"}, out, err);
  ASSERT_TRUE(rc.ok()) << rc.error().to_string();
  EXPECT_EQ(read_file(root / "sub/causal.db").rfind("{\"exported_at\":", 0), 0u);
  EXPECT_EQ(out.str().rfind("=== Export complete ===\n", 0), 0u) << out.str();
}

}  // namespace
}  // namespace tarnwick::cli::commands::io

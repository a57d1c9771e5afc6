/*
 * Tests commit objects and the state folder kept beside a store. It covers hashing record lines,
 * building and parsing objects with their integrity checks, writing objects from export pieces,
 * reading a meta line on its own, refs and atomic writes, backup naming under concurrent backups,
 * and applying a chain of commits. Objects are built from meta_for, so their hash matches their
 * lines unless a case changes them on purpose. Errors are checked by exact text, by prefix or by
 * substring.
 */
#include "cli/commands/git/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <tuple>

#include "cli/commands/git/files.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

// The hash records_hash gives for no lines, as EmptySnapshot checks; later tests use it as a
// well-formed hash that differs from the records' own.
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Meta whose hash matches the given lines, so an object built from it passes verification. The
// fixed message, agent and time make the built text predictable, and parent stays unset, which
// builds as null.
CommitMeta meta_for(const std::vector<std::string>& lines) {
  CommitMeta m;
  m.hash = records_hash(lines);
  m.message = "m";
  m.agent_id = "a";
  m.created_at = 5;
  return m;
}

TEST(CommitObject, EmptySnapshot) {
  const std::vector<std::string> none;
  EXPECT_EQ(records_hash(none), kEmptyHash);
  const std::string object = build_commit_object(meta_for(none), none);
  // An object with no record lines still reads back as one record; the pieces test expects the
  // same for its empty case.
  EXPECT_EQ(object,
            "{\"format_version\":1,\"hash\":\"" + std::string(kEmptyHash) +
                "\",\"parent\":null,\"message\":\"m\",\"agent_id\":\"a\",\"created_at\":5,"
                "\"counts\":{\"edges\":0,\"meta_edges\":0,\"chunks\":0}}\n\n");
  auto c = parse_commit_object(object, kEmptyHash);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->records.size(), 1u);
  EXPECT_FALSE(c->meta.parent);
}

TEST(CommitObject, Verification) {
  const std::vector<std::string> lines = {"{\"a\":1}", "{\"b\":2}"};
  const std::string hash = records_hash(lines);
  const std::string meta_tail =
      "\"message\":\"m\",\"agent_id\":\"a\",\"created_at\":5,\"counts\":{\"edges\":1,"
      "\"meta_edges\":0,\"chunks\":1}";
  // The meta line with no line ending of its own; each case adds LF or CRLF endings to show that
  // both parse.
  const std::string good = "{\"format_version\":1,\"hash\":\"" + hash + "\"," + meta_tail + "}";
  // The same hash in upper case. It is expected to fail the integrity check, so the expected hash
  // is compared exactly, with no case folding.
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
    std::string error;  // empty: accepted
  };
  // Accepted forms include reordered keys with an unknown key and counts given as an array, and a
  // whole meta line given as an array. Refused forms include a repeated key, a missing key, a
  // negative count, changed records, a meta hash other than the expected one, a short expected
  // hash and empty text.
  const Case cases[] = {
      {"plain", good + "\n{\"a\":1}\n{\"b\":2}\n", hash, ""},
      {"crlf", good + "\r\n{\"a\":1}\r\n{\"b\":2}\r\n", hash, ""},
      {"keys reordered, spaces, unknown key",
       "{ \"counts\": [1, 0, 1], \"x\": 0, \"hash\": \"" + hash +
           "\", \"format_version\": 1, \"message\": \"m\", \"agent_id\": \"a\", "
           "\"created_at\": 5 }\n{\"a\":1}\n{\"b\":2}",
       hash, ""},
      {"array form",
       "[1,\"" + hash + "\",null,\"m\",\"a\",5,[1,0,1]]\n{\"a\":1}\n{\"b\":2}\n", hash, ""},
      {"duplicate key", "{\"hash\":\"x\"," + good.substr(1) + "\n{\"a\":1}\n{\"b\":2}\n", hash,
       "commit object meta line is not valid JSON (corrupt object): duplicate field `hash`"},
      {"missing key", "{\"format_version\":1,\"hash\":\"" + hash + "\"}\n", hash,
       "commit object meta line is not valid JSON (corrupt object): missing field `message`"},
      {"negative count",
       "{\"format_version\":1,\"hash\":\"" + hash + "\"," +
           meta_tail.substr(0, meta_tail.find("\"edges\":1")) +
           "\"edges\":-1,\"meta_edges\":0,\"chunks\":1}}\n",
       hash, "commit object meta line is not valid JSON (corrupt object): invalid type"},
      {"records changed", good + "\n{\"a\":1}\n{\"b\":3}\n", hash,
       "commit " + hash.substr(0, 8) +
           " failed integrity check (hash mismatch: object corrupted)"},
      {"meta names another hash",
       "{\"format_version\":1,\"hash\":\"" + std::string(kEmptyHash) + "\"," + meta_tail +
           "}\n{\"a\":1}\n{\"b\":2}\n",
       hash, "failed integrity check"},
      {"upper-case expected", good + "\n{\"a\":1}\n{\"b\":2}\n", upper, "failed integrity check"},
      {"short expected", good, hash.substr(1), "invalid commit hash: " + hash.substr(1)},
      {"empty", "", hash, "empty commit object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_commit_object(c.text, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->records.size(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      // Matched as a substring, because several errors carry extra text around the part checked.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
}

// Objects written from the export's pieces are byte for byte what the line form builds, however
// the lines fall into pieces; a commit's parent counts come from its meta line alone.
TEST(CommitObject, WrittenFromPiecesAndMetaReadAlone) {
  store::testing::TempDir dir;
  const fs::path state = dir.path() / "s.vq";
  const std::vector<std::string> lines = {"{\"a\":1}", "{\"b\":\"x\\ny\"}", "{}"};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one piece", lines, {"{\"a\":1}\n{\"b\":\"x\\ny\"}\n{}\n"}},
      {"a piece a line", lines, {"{\"a\":1}\n", "{\"b\":\"x\\ny\"}\n", "{}\n"}},
      {"uneven pieces", lines, {"{\"a\":1}\n{\"b\":\"x\\ny\"}\n", "{}\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Views over the case's strings, which stay alive for the whole iteration in which the views
    // are used.
    const std::vector<std::string_view> pieces(c.pieces.begin(), c.pieces.end());
    // However the newline-ended lines are split into pieces, hashing the pieces gives the same
    // result as hashing the lines.
    EXPECT_EQ(records_text_hash(pieces), records_hash(c.lines));
    const CommitMeta meta = meta_for(c.lines);
    const fs::path file = state / "objects" / meta.hash;
    ASSERT_TRUE(write_commit_object(file, meta, pieces).ok());
    // The file written from pieces must equal, byte for byte, what build_commit_object makes from
    // the lines.
    EXPECT_EQ(*read_file(file), build_commit_object(meta, c.lines));
    auto loaded = load_local_commit(state, meta.hash);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->records.size(), std::max<size_t>(c.lines.size(), 1));
  }

  CommitMeta meta = meta_for(lines);
  // Counts that differ from the real ones. The hash still covers only the records, so only the
  // meta line can carry these counts back.
  meta.counts = Counts{3, 2, 1};
  const std::string name = meta.hash;
  // Records that no longer match do not matter to the meta line.
  const std::string stale = encode_meta_line(meta) + "\n{\"z\":0}\n";
  // The object's records ({"z":0}) no longer hash to its name, yet load_local_meta reads the
  // counts, while load_local_commit refuses the object.
  ASSERT_TRUE(atomic_write(state / "objects" / name, stale).ok());
  auto m = load_local_meta(state, name);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(std::tie(m->counts.edges, m->counts.meta_edges, m->counts.chunks),
            std::make_tuple(3u, 2u, 1u));
  EXPECT_FALSE(load_local_commit(state, name).ok());

  // An object name the planted texts never hash to, so any object written under it fails as not
  // found, empty, corrupt or mismatched.
  const std::string other(64, 'a');
  struct Bad {
    const char* name;
    std::string text;  // absent object when empty and `write` is false
    bool write;
    std::string error;
  };
  // Text that is not UTF-8 is reported as not found locally, while text that is not JSON is
  // reported as corrupt.
  const Bad bad[] = {
      {"missing", "", false, "commit aaaaaaaa not found locally (pull first?)"},
      {"empty", "", true, "empty commit object"},
      {"meta names another hash", encode_meta_line(meta) + "\n", true,
       "commit aaaaaaaa failed integrity check (hash mismatch: object corrupted)"},
      {"not JSON", "{\"hash\"\n", true,
       "commit object meta line is not valid JSON (corrupt object)"},
      {"not UTF-8", "\xff\n", true, "commit aaaaaaaa not found locally (pull first?)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // Cleared before every case, so the missing case really has no file and no case sees the
    // previous one's object.
    fs::remove(state / "objects" / other);
    if (b.write) {
      ASSERT_TRUE(atomic_write(state / "objects" / other, b.text).ok());
    }
    auto r = load_local_meta(state, other);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(b.error), std::string::npos) << r.error().to_string();
  }
}

TEST(StateFolder, RefsAndAtomicWrites) {
  store::testing::TempDir dir;
  // The state folder is the database file's name with ".vq" appended, so x.db gives x.db.vq.
  const fs::path state = state_dir(dir.path() / "x.db");
  EXPECT_EQ(state.filename(), "x.db.vq");
  auto none = read_head(state);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // A ref update creates refs/heads/main with mode 0600.
  ASSERT_TRUE(update_ref(state, kEmptyHash).ok());
  struct stat st {};
  ASSERT_EQ(::stat((state / "refs/heads/main").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An edited HEAD survives a ref update, which shows that update_ref writes the branch file and
  // leaves HEAD alone. The update to "abc" succeeds.
  std::ofstream(state / "HEAD") << "edited";
  ASSERT_TRUE(update_ref(state, "abc").ok());
  EXPECT_EQ(*read_file(state / "HEAD"), "edited");

  // Whitespace around the hash is dropped, and a branch holding only whitespace reads as no head
  // at all.
  std::ofstream(state / "refs/heads/main") << "  " << kEmptyHash << "\n";
  EXPECT_EQ(**read_head(state), kEmptyHash);
  std::ofstream(state / "refs/heads/main") << " \n\t";
  EXPECT_FALSE(*read_head(state));
  // An unreadable branch is an error, never an unborn branch.
  std::ofstream(state / "refs/heads/main", std::ios::binary) << "\xff\xfe";
  EXPECT_FALSE(read_head(state).ok());
  fs::remove(state / "refs/heads/main");
  // A folder where the branch file should be is also an error rather than an unborn branch.
  fs::create_directory(state / "refs/heads/main");
  EXPECT_FALSE(read_head(state).ok());

  // An empty path has no parent folder to write a temp file in, and the write is refused with that
  // message.
  EXPECT_EQ(atomic_write("", "x").error().message(), "path has no parent dir");
  // A failed write leaves the target and no temp file.
  EXPECT_FALSE(atomic_write(state / "refs/heads/main", "x").ok());
  // Only the folder standing in for main remains in refs/heads, so a count of one shows no temp
  // file was left.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(state / "refs/heads")) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

TEST(StateFolder, BackupNamesNeverCollide) {
  store::testing::TempDir dir;
  const fs::path state = dir.path() / "s.vq";
  ASSERT_TRUE(init_state_dir(state).ok());
  // Backup names are prefix-time.db. When that name is taken, "-2" is added before the extension.
  const fs::path first = unused_backup_path(state, "pre-checkout", 7);
  EXPECT_EQ(first.filename(), "pre-checkout-7.db");
  std::ofstream(first) << "x";
  EXPECT_EQ(unused_backup_path(state, "pre-checkout", 7).filename(), "pre-checkout-7-2.db");
}

// Backups of one second made at the same moment each claim a name of their own: none replaces
// another, whichever finishes first.
TEST(StateFolder, BackupsOfOneSecondKeepTheirOwnNames) {
  store::testing::TempDir dir;
  const fs::path state = dir.path() / "s.vq";
  ASSERT_TRUE(init_state_dir(state).ok());
  // Four stores, each holding one chunk whose text names the store, are backed up at once with the
  // same prefix and time. This is repeated over three rounds, so every backup must get a name of
  // its own.
  constexpr int kStores = 4;
  constexpr int kRounds = 3;
  std::vector<store::CausalStore> stores;
  for (int i = 0; i < kStores; ++i) {
    auto opened = store::open_file(dir.file("s" + std::to_string(i) + ".db"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto conn = store::checkout_connection(*opened);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)
                    ->exec("INSERT INTO chunks (id, text, created_at) VALUES ('c', 'store " +
                           std::to_string(i) + "', 1)")
                    .ok());
    stores.push_back(std::move(*opened));
  }
  for (int round = 0; round < kRounds; ++round) {
    // No thread starts its backup until all four have arrived, so their choices of name overlap as
    // closely as possible.
    std::latch start(kStores);
    // Each thread writes only its own slot, and the slots are read after join.
    std::vector<std::string> failures(kStores);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto made = backup_db_file(stores[i], state, "pre-pull", 7);
        if (!made.ok()) failures[i] = made.error().to_string();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
  }
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(state / "backups")) names.push_back(e.path());
  // 4 stores × 3 rounds = 12 files, so no backup replaced another.
  EXPECT_EQ(names.size(), size_t{kStores * kRounds});
  std::map<std::string, int> copies;  // store label → backups holding it
  for (const auto& name : names) {
    SCOPED_TRACE(name.filename().string());
    EXPECT_EQ(name.filename().string().rfind("pre-pull-7", 0), 0u);
    auto copy = store::open_file(name.string());
    ASSERT_TRUE(copy.ok()) << copy.error().to_string();
    auto conn = store::checkout_connection(*copy);
    ASSERT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached("SELECT text FROM chunks");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    // Each backup opens as a store, and its one chunk's text tells which store it copied.
    ++copies[std::string(stmt->text_view_at(0))];
  }
  // Each store's text is found in exactly three backups, one per round.
  for (int i = 0; i < kStores; ++i) EXPECT_EQ(copies["store " + std::to_string(i)], kRounds) << i;
}

class ApplyTest : public store::testing::StoreTest {};

// A chain is applied whole or not at all: a later commit that fails its check or that the store
// refuses leaves nothing of the earlier ones, and the refusal names the commit.
TEST_F(ApplyTest, AppliesAllOrNothing) {
  // Two chunks and an edge between them. This chain's first commit always applies on its own.
  const std::vector<std::string> lines = {
      R"({"created_at":1,"id":"A","text":"a","type":"chunk"})",
      R"({"created_at":1,"id":"B","text":"b","type":"chunk"})",
      R"({"from_id":"A","to_id":"B","relation":"caused","type":"edge"})"};
  const std::string good = build_commit_object(meta_for(lines), lines);
  const std::string hash = records_hash(lines);
  std::vector<std::string> bogus = lines;
  // An extra edge whose relation the store refuses, per the expected CHECK constraint error. It is
  // chained after the good commit through parent.
  bogus.push_back(R"({"from_id":"B","to_id":"A","relation":"bogus","type":"edge"})");
  CommitMeta bogus_meta = meta_for(bogus);
  bogus_meta.parent = hash;
  const std::string bogus_hash = records_hash(bogus);
  const std::string misnamed(64, 'a');
  // Only bogus_hash fetches its own object. Any other name gets the good object, whose meta names
  // the good hash, so the misnamed request fails verification.
  auto fetch = [&](const std::string& h) -> Result<std::string> {
    if (h == bogus_hash) return build_commit_object(bogus_meta, bogus);
    return good;  // under any other name it fails verification
  };
  // An empty chain succeeds and imports nothing.
  auto zero = apply_commits(store(), fetch, {});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->imported, 0u);

  struct Case {
    const char* name;
    std::string second;
    std::string error;
  };
  const Case cases[] = {
      {"fails verification", misnamed, "commit aaaaaaaa failed integrity check"},
      {"refused by the store", bogus_hash,
       "commit " + bogus_hash.substr(0, 8) +
           " cannot be applied; the store is unchanged: CHECK constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first commit would apply, the second fails. Counts of zero in all three tables, the
    // search index included, show the first was undone as well.
    auto r = apply_commits(store(), fetch, {hash, c.second});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index"), 0);
  }
  // Applying the same commit a second time is reported as aligned, not imported again.
  auto once = apply_commits(store(), fetch, {hash});
  ASSERT_TRUE(once.ok()) << once.error().to_string();
  EXPECT_EQ(once->imported, 1u);
  auto again = apply_commits(store(), fetch, {hash});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->aligned, 1u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

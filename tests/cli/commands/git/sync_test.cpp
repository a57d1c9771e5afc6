/*
 * Tests the sync commands (push, pull, clone, remote, cloud) against folder remotes and an
 * in-process sync server, matching their text exactly and checking that every refused operation
 * leaves the store, its state folder and the remote as they were. Most tests build stores through
 * SyncTest's lesson helper and read them back with head, edges, export_of and entries. PushRace
 * hooks the push's test points so two threads' pushes run in a chosen order, and CapGuard puts the
 * remote object cap back after the test that lowers it. One test forks a child that may drop to
 * another user, so a permission error can be seen even when running as root.
 */
#include "cli/commands/git/sync.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/files.hpp"
#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/io/import.hpp"
#include "core/store/pool.hpp"
#include "core/util/test_point.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/cli/commands/git/sync_fixture.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/nfs_flock.hpp"
#include "tests/support/sync_harness.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

// A folder remote end to end: a's first push creates it, b clones it, b fast-forwards with a pull,
// and once both sides hold commits of their own neither b's pull nor its push moves b.
TEST_F(SyncTest, FolderRemoteFastForwardsOnly) {
  const std::string remote = dir_.file("shared/remote");
  lesson("a", "one");
  EXPECT_EQ(run(push, {remote, "--db", db("a")}), "pushed 1 commit(s) \u2192 " + remote + "\n");
  EXPECT_TRUE(fs::exists(fs::path(remote) / "refs/heads/main"));

  const std::string cloned = run(clone, {remote, "--db", dir_.file("sub/b.db")});
  EXPECT_EQ(cloned.rfind("Cloned agent local \u00b7 edges 1 \u00b7 meta_edges 0 \u00b7 chunks 2\n", 0), 0u)
      << cloned;
  EXPECT_NE(cloned.find("    \u00b7 one decision \u2192 one outcome\n"), std::string::npos);
  // The clone was made under sub/; it and its .vq state folder are moved to where the fixture's
  // db("b") and state("b") look.
  fs::rename(dir_.file("sub/b.db"), db("b"));
  fs::rename(dir_.file("sub/b.db.vq"), state("b"));
  auto origin = lookup_remote(*read_remotes_file(state("b")), "origin");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->url, "file://" + remote);

  lesson("a", "two");
  run(push, {remote, "--db", db("a")});
  // No remote is named, so the pull goes to origin. Two lessons in total give edges 2 and chunks
  // 4.
  const std::string pulled = run(pull, {"--db", db("b")});
  EXPECT_EQ(pulled.rfind("pulled 1 commit(s) \u2192 working tree updated (edges 2, meta_edges 0, "
                         "chunks 4)\n  imported 1 \u00b7 aligned 1",
                         0),
            0u)
      << pulled;
  // A pull writes a backup of the store before it applies anything; PullRefusedWithoutItsBackup
  // covers the case where it cannot.
  EXPECT_NE(pulled.find("  pre-pull backup: "), std::string::npos);
  EXPECT_EQ(run(pull, {"--db", db("b")}), "already up to date\n");
  EXPECT_EQ(run(push, {"--db", db("b")}), "everything up-to-date\n");
  EXPECT_EQ(head("b"), head("a"));

  // b moves ahead of the remote: pulling is refused as diverged; a pushes meanwhile, so b's push
  // is refused too and nothing of b changes.
  lesson("b", "three");
  // Kept so that after the refused pull and push it can be shown that b's head did not move.
  const std::string b_head = head("b");
  EXPECT_NE(run(pull, {"--db", db("b")}).find("error: histories diverged: local HEAD "),
            std::string::npos);
  lesson("a", "four");
  run(push, {remote, "--db", db("a")});
  EXPECT_NE(run(push, {"--db", db("b")}).find("error: remote has commit(s) you don't (remote HEAD "),
            std::string::npos);
  // Once a has pushed "four", the divergence error also says how far the remote is ahead. Three
  // edges are b's own three lessons, so nothing was applied.
  EXPECT_NE(run(pull, {"--db", db("b")}).find("(remote has 3 commit(s) you lack)"),
            std::string::npos);
  EXPECT_EQ(head("b"), b_head);
  EXPECT_EQ(edges("b"), 3);

  // A clone never writes into a store that already exists.
  EXPECT_EQ(run(clone, {remote, "--db", db("a")}), "error: refusing to clone over existing DB " + db("a"));
  // A bare word that is neither a remote name nor a path is refused with a hint to register it as
  // a cloud agent.
  EXPECT_EQ(run(push, {"nowhere-at-all", "--db", db("a")}),
            "error: 'nowhere-at-all' is neither a configured remote () nor a path/URL \u2014 run "
            "`cloud register nowhere-at-all <server-url>` first");
}

// A folder remote whose folder is not there (a mistyped path, a volume not mounted) is an error
// naming it for a pull and a clone, by path or by a configured name; a folder that is there with
// no head yet has nothing to pull. A push makes the folder, but not through a link that leads
// nowhere: it names the link and where it leads.
TEST_F(SyncTest, PullFromAMissingFolderIsAnError) {
  lesson("a", "one");
  const std::string missing = dir_.file("unmounted/tarnwick");
  const std::string dangling = dir_.file("dangling");
  // A link to a target that does not exist; chained (made below) points at it, so a push can be
  // checked through two links.
  fs::create_symlink(dir_.path() / "nowhere", dangling);
  const std::string empty = dir_.file("empty");
  fs::create_directory(empty);
  // Gives the missing folder a configured name, so a pull "by configured name" has to resolve it
  // to the same path.
  ASSERT_EQ(run(remote, {"add", "backup", "file://" + missing, "--db", db("a")}).rfind("remote", 0),
            0u);
  struct Case {
    const char* name;
    Cmd cmd;
    Args args;
    std::string want;
  };
  const std::string gone = "error: remote folder does not exist: ";
  const std::string nowhere = (dir_.path() / "nowhere").string();
  const std::string leads_nowhere =
      "error: " + dangling + " is a link to " + nowhere + ", which does not exist";
  const std::string chained = dir_.file("chained");  // chained -> dangling -> nowhere
  fs::create_symlink("dangling", chained);
  const Case cases[] = {
      {"pull by path", pull, {missing, "--db", db("a")}, gone + missing},
      {"pull by configured name", pull, {"backup", "--db", db("a")}, gone + missing},
      {"pull through a dangling link", pull, {dangling, "--db", db("a")}, gone + dangling},
      {"clone by path", clone, {missing, "--db", db("b")}, gone + missing},
      {"pull into a store not made yet", pull, {missing, "--db", db("b")}, gone + missing},
      {"pull from a folder with no head yet", pull, {empty, "--db", db("a")},
       "nothing to pull (remote is empty)\n"},
      {"push through a dangling link", push, {dangling, "--db", db("a")}, leads_nowhere},
      {"push below a dangling link", push, {dangling + "/sub/", "--db", db("a")}, leads_nowhere},
      {"push below a link to a dangling link", push, {chained + "/team", "--db", db("a")},
       leads_nowhere + " (reached through " + chained + ")"},
  };
  // Taken before the cases, to show at the end that none of them touched a's records.
  const std::string before = export_of("a");
  // After each case: the missing folder and the links' targets were not created, b got no store or
  // state folder, and both links are still links.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.cmd, c.args), c.want);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(db("b")));
    EXPECT_FALSE(fs::exists(state("b")));
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_TRUE(fs::is_symlink(chained));
  }
  EXPECT_EQ(export_of("a"), before);
  EXPECT_EQ(entries(empty), std::vector<std::string>{});
  // Nor does a pull from a server that cannot be reached make anything.
  const std::string unreachable = run(pull, {"http://127.0.0.1:1/agents/x", "--db", db("b")});
  EXPECT_EQ(unreachable.rfind("error: sync server unreachable", 0), 0u) << unreachable;
  // The whole temp folder still holds only what the setup made.
  EXPECT_EQ(entries(dir_.path()),
            (std::vector<std::string>{"a.db", "a.db.vq", "chained", "dangling", "empty"}));
  // A push makes the folder, as for a new remote.
  EXPECT_EQ(run(push, {"backup", "--db", db("a")}), "pushed 1 commit(s) \u2192 " + missing + "\n");
  EXPECT_EQ(run(pull, {"backup", "--db", db("a")}), "already up to date\n");
}

// Each case damages a two-commit folder remote in one way. Pulling it into b, or cloning it into
// c, must fail with the named error and change nothing on the local side.
TEST_F(SyncTest, HostileFolderRemotesChangeNothing) {
  const fs::path remote = dir_.path() / "remote";
  lesson("a", "one");
  lesson("a", "two");
  run(push, {remote.string(), "--db", db("a")});
  lesson("b", "mine");
  // A second commit on b with no new records; its output is not checked, and edges("b") stays 1
  // below.
  run(commit, {"-m", "x", "--db", db("b")});
  const std::string before = head("b");
  // The remote's head hash and the bytes of its object. reset() writes both back before each case,
  // because every case damages one of them.
  const std::string top = *read_trimmed(remote / "refs/heads/main").value();
  const std::string object = *read_file(remote / "objects" / top);
  auto reset = [&] {
    ASSERT_TRUE(atomic_write(remote / "refs/heads/main", top).ok());
    ASSERT_TRUE(atomic_write(remote / "objects" / top, object).ok());
  };
  auto loaded = parse_commit_object(object, top);
  ASSERT_TRUE(loaded.ok());
  // The head's parent hash and object are kept, so the "parents in a loop" case can be undone too.
  const std::string parent = *loaded->meta.parent;
  const std::string parent_object = *read_file(remote / "objects" / parent);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;
  };
  const Case cases[] = {
      {"records differ from the hash",
       [&] { ASSERT_TRUE(atomic_write(remote / "objects" / top, object + "x\n").ok()); },
       "failed integrity check"},
      {"meta names another hash",
       [&] {
         std::string other = object;
         // Replaces the first occurrence of the head's 64-character hash inside its own object
         // with 64 'b's. The file is still stored under the head's name, but its metadata now
         // names another hash.
         other.replace(other.find(top), 64, std::string(64, 'b'));
         ASSERT_TRUE(atomic_write(remote / "objects" / top, other).ok());
       },
       "failed integrity check"},
      {"ref pointing outside",
       [&] {
         // The ref holds a relative path to a fifo beside refs/. It must be refused as not a hash;
         // following it would block on opening the fifo.
         ASSERT_EQ(::mkfifo((remote / "fifo").c_str(), 0600), 0);
         ASSERT_TRUE(atomic_write(remote / "refs/heads/main", "../fifo").ok());
       },
       "remote ref is not a commit hash"},
      {"ref with a path and query",
       [&] { ASSERT_TRUE(atomic_write(remote / "refs/heads/main", "x/../../admin?y").ok()); },
       "remote ref is not a commit hash"},
      {"object is a fifo",
       [&] {
         // The head object becomes a fifo. The pull must report it as not found instead of
         // blocking while it reads.
         fs::remove(remote / "objects" / top);
         ASSERT_EQ(::mkfifo((remote / "objects" / top).c_str(), 0600), 0);
       },
       "not found on remote"},
      {"missing object", [&] { fs::remove(remote / "objects" / top); },
       "commit " + top.substr(0, 8) + " not found on remote (pull first?)"},
      {"parents in a loop",
       [&] {
         // Rewrites the parent so that its own parent is the head, giving head → parent → head.
         // The records are kept, so only the parent link differs.
         auto p = parse_commit_object(parent_object, parent);
         CommitMeta m = p->meta;
         m.parent = top;
         std::vector<std::string> lines(p->records.begin(), p->records.end());
         ASSERT_TRUE(atomic_write(remote / "objects" / parent, build_commit_object(m, lines)).ok());
       },
       "commit history loops at "},
      {"parent that is no hash",
       [&] {
         // The head's parent becomes a path-like string, which must be refused as an invalid
         // parent.
         CommitMeta m = loaded->meta;
         m.parent = "../../x";
         std::vector<std::string> lines(loaded->records.begin(), loaded->records.end());
         ASSERT_TRUE(atomic_write(remote / "objects" / top, build_commit_object(m, lines)).ok());
       },
       "has an invalid parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The parent object is written back as well, because the loop case rewrites it.
    ASSERT_TRUE(atomic_write(remote / "objects" / parent, parent_object).ok());
    fs::remove(remote / "fifo");
    c.damage();
    // b's object count before the pull, to show afterwards that a refused pull stores no object.
    const size_t objects_before =
        std::distance(fs::directory_iterator(state("b") / "objects"), fs::directory_iterator());
    const std::string out = run(pull, {remote.string(), "--db", db("b")});
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(head("b"), before);
    // One edge: b's single lesson; the later commit added no records.
    EXPECT_EQ(edges("b"), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(state("b") / "objects"), fs::directory_iterator()),
              static_cast<long>(objects_before));
    // A clone of the damaged remote creates nothing, so a retry can work.
    EXPECT_EQ(run(clone, {remote.string(), "--db", db("c")}).rfind("error: ", 0), 0u);
    EXPECT_FALSE(fs::exists(db("c")));
    EXPECT_FALSE(fs::exists(state("c")));
    // The head object is removed, so the next reset writes it afresh whatever this case left there
    // (a fifo, for one).
    fs::remove(remote / "objects" / top);
  }
}

// A pull that cannot write its backup is refused before it changes anything: store, objects and
// branch stay as they were. The backups folder is made read-only to the user who pulls; root
// ignores permission bits, so a root test pulls in a child that has become "nobody".
TEST_F(SyncTest, PullRefusedWithoutItsBackup) {
  const std::string remote = dir_.file("remote");
  lesson("a", "one");
  // b clones at "one", then a pushes "two", so b's pull has exactly one commit to apply.
  ASSERT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  ASSERT_EQ(run(clone, {remote, "--db", db("b")}).rfind("Cloned", 0), 0u);
  lesson("a", "two");
  ASSERT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const std::string records = export_of("b");
  const std::string ref = head("b");
  const auto objects = entries(state("b") / "objects");
  const fs::path backups = state("b") / "backups";
  // Read and execute only, for owner, group and others, so no file can be created in backups
  // except by root.
  fs::permissions(backups, fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  // As root, the whole temp tree is handed to the uid and gid in kNobody, so the child that
  // becomes that user can still reach the store while backups stays closed to it. lchown changes
  // the links themselves, not their targets.
  if (root) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
    ASSERT_EQ(::lchown(dir_.path().c_str(), kNobody, kNobody), 0);
  }

  // The child's output comes back through this pipe; the parent reads it after the child exits.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The fork keeps the identity change in the child, so the test process and later tests keep
  // their own user.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // Order matters: groups and gid can only be dropped while still root, so setuid comes last.
    // Exit code 77 tells the parent to skip.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                 ::setuid(kNobody) != 0)) {
      ::_exit(77);
    }
    std::ostringstream out, err;
    auto r = pull({remote, "--db", db("b")}, out, err);
    const std::string said = r.ok() ? out.str() : "error: " + r.error().to_string();
    // Exit 0 only if the whole text went through the pipe. _exit skips the test framework's exit
    // handlers in the child.
    const bool sent = ::write(report[1], said.data(), said.size()) ==
                      static_cast<ssize_t>(said.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  std::string said;
  char buf[4096];
  // Reads until end of file. End of file arrives because the parent closed its own write end, so
  // the only writer left is the child.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become another user here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The refusal names the backup file it tried to create, under backups/ with the pre-pull-
  // prefix.
  EXPECT_EQ(said.rfind("error: cannot back up the store before pulling into it; nothing was "
                       "pulled: cannot create " + backups.string() + "/pre-pull-",
                       0),
            0u)
      << said;
  EXPECT_NE(said.find(": Permission denied"), std::string::npos) << said;
  EXPECT_EQ(head("b"), ref);
  EXPECT_EQ(entries(state("b") / "objects"), objects);
  EXPECT_EQ(entries(backups), std::vector<std::string>{});
  EXPECT_EQ(export_of("b"), records);
  // Exactly these five entries, so the refused pull left no temporary file in the state folder.
  EXPECT_EQ(entries(state("b")), (std::vector<std::string>{"HEAD", "backups", "config.json",
                                                            "objects", "refs"}));
}

// A remote chain whose second commit is correctly hashed but holds a record the store refuses:
// the pull and the clone fail naming that commit, and nothing of the first commit stays behind.
TEST_F(SyncTest, RefusedChainChangesNothing) {
  const fs::path remote = dir_.path() / "remote";
  lesson("a", "one");
  ASSERT_EQ(run(push, {remote.string(), "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const std::string first = head("a");
  // The remote's only commit, loaded so a second commit can be built on top of it.
  auto loaded = load_local_commit(state("a"), first);
  ASSERT_TRUE(loaded.ok());
  std::vector<std::string> lines(loaded->records.begin(), loaded->records.end());
  lines.push_back(R"({"type":"chunk","id":"x","text":"two decision"})");
  lines.push_back(R"({"type":"chunk","id":"y","text":"two outcome"})");
  lines.push_back(R"({"type":"edge","from_id":"x","to_id":"y","relation":"caused"})");
  // An edge relation the store's CHECK constraint refuses. It sits after three records the store
  // would accept, so a partial apply would leave those behind.
  lines.push_back(R"({"type":"edge","from_id":"y","to_id":"x","relation":"bogus"})");
  CommitMeta meta = loaded->meta;
  // The hash is computed over the lines themselves, so the commit passes the integrity check and
  // only the store refuses it.
  meta.hash = records_hash(lines);
  meta.parent = first;
  ASSERT_TRUE(atomic_write(remote / "objects" / meta.hash, build_commit_object(meta, lines)).ok());
  ASSERT_TRUE(atomic_write(remote / "refs/heads/main", meta.hash).ok());

  // b holds records of its own and no commit, so the whole chain is new to it.
  {
    auto store = store::open_file(db("b"));
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(io::import_jsonl(*store,
                                 "{\"type\":\"chunk\",\"id\":\"a\",\"text\":\"mine\"}\n"
                                 "{\"type\":\"chunk\",\"id\":\"b\",\"text\":\"kept\"}\n"
                                 "{\"type\":\"edge\",\"from_id\":\"a\",\"to_id\":\"b\","
                                 "\"relation\":\"caused\"}\n",
                                 std::nullopt, false, false)
                    .ok());
  }
  // b gets a state folder but no commit, so both remote commits are new to it.
  ASSERT_TRUE(init_state_dir(state("b")).ok());
  const std::string before = export_of("b");
  // The error names the second commit by its first 8 hash characters.
  const std::string refused = "error: commit " + meta.hash.substr(0, 8) +
                              " cannot be applied; the store is unchanged: CHECK constraint failed";
  const std::string out = run(pull, {remote.string(), "--db", db("b")});
  EXPECT_EQ(out.rfind(refused, 0), 0u) << out;
  EXPECT_EQ(export_of("b"), before);
  // No HEAD, no objects and no backup: the state folder keeps only the three folders
  // init_state_dir made.
  EXPECT_EQ(head("b"), "");
  EXPECT_FALSE(fs::exists(state("b") / "HEAD"));
  EXPECT_EQ(entries(state("b") / "objects"), std::vector<std::string>{});
  EXPECT_EQ(entries(state("b")), (std::vector<std::string>{"backups", "objects", "refs"}));
  EXPECT_EQ(entries(state("b") / "backups"), std::vector<std::string>{});

  // Cloning into c, or pulling into the c that does not exist yet, is refused the same way and
  // creates neither c's store nor its state.
  EXPECT_EQ(run(clone, {remote.string(), "--db", db("c")}).rfind(refused, 0), 0u);
  EXPECT_EQ(run(pull, {remote.string(), "--db", db("c")}).rfind(refused, 0), 0u);
  EXPECT_FALSE(fs::exists(db("c")));
  EXPECT_FALSE(fs::exists(state("c")));
}

// Restores the remote object cap when a test ends.
struct CapGuard {
  // Runs even when an ASSERT ends the test early.
  ~CapGuard() { set_max_remote_object_for_testing(0); }
};

// A folder remote hands back objects up to the cap, so push refuses a larger one before it sends
// anything; one of exactly the cap's size travels there and back.
TEST_F(SyncTest, FolderPushRefusesWhatNoPullCouldRead) {
  CapGuard guard;
  const fs::path remote = dir_.path() / "remote";
  lesson("a", "one");
  ASSERT_EQ(run(push, {remote.string(), "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const std::string first = head("a");
  // A 4000-character lesson makes a large commit; its size is read from a's own objects folder.
  lesson("a", std::string(4000, 'x'));
  const uint64_t size = fs::file_size(state("a") / "objects" / head("a"));

  // With the cap one byte under the object's size, the push is refused before sending anything:
  // the remote still holds only the first commit.
  set_max_remote_object_for_testing(size - 1);
  EXPECT_EQ(run(push, {remote.string(), "--db", db("a")}),
            fmt::format("error: commit {:.8} is {} bytes, more than the {} bytes a folder remote "
                        "hands back (it could never be pulled or cloned from there); nothing was "
                        "pushed",
                        head("a"), size, size - 1));
  EXPECT_EQ(*read_trimmed(remote / "refs/heads/main").value(), first);
  EXPECT_EQ(entries(remote / "objects"), std::vector<std::string>{first});

  // The cap is inclusive. With a size S, a cap of S-1 refuses the push and a cap of S accepts it,
  // and the clone can read that object back.
  set_max_remote_object_for_testing(size);
  EXPECT_EQ(run(push, {remote.string(), "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const std::string cloned = run(clone, {remote.string(), "--db", db("b")});
  EXPECT_EQ(cloned.rfind("Cloned agent local \u00b7 edges 2", 0), 0u) << cloned;
}

// Two pushes of one agent's clones, run on two threads and paused where a schedule says: the
// push that lost the race fails with kHeadMoved and only the winner's head is on the remote.
class PushRace {
 public:
  // The places a push passes, and its end.
  static constexpr int kRead = 0;
  static constexpr int kBefore = 1;
  static constexpr int kAfter = 2;
  // The step a push reaches when it returns, whether it succeeded or failed.
  static constexpr int kDone = 99;
  // The push numbered who, on reaching step, waits until push other has reached other_step or has
  // finished.
  struct Rule {
    int who;
    int step;
    int other;
    int other_step;
  };

  explicit PushRace(std::vector<Rule> rules) : rules_(std::move(rules)) {
    // One process-wide hook. It turns the push's three test points into steps and ignores any
    // other place.
    util::set_test_point_hook_for_testing([this](std::string_view place) {
      if (place == kPushHeadRead) reach(kRead);
      if (place == kPushBeforeRefWrite) reach(kBefore);
      if (place == kPushAfterRefWrite) reach(kAfter);
    });
  }
  // Unhooks, so later code does not pause in reach.
  ~PushRace() { util::set_test_point_hook_for_testing(nullptr); }

  // Runs push with args[i] on thread i: each push's output, or "error: " and its error.
  std::vector<std::string> run(const std::vector<Args>& args) {
    std::vector<std::string> results(args.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < args.size(); ++i) {
      threads.emplace_back([&, i] {
        // role_ is per thread, so reach, called from inside push on this thread, knows which push
        // it is.
        role_ = static_cast<int>(i);
        std::ostringstream out, err;
        auto r = push(args[i], out, err);
        results[i] = r.ok() ? out.str() : "error: " + r.error().to_string();
        // Marks the end, so rules waiting on this push are released even if it failed before one
        // of its steps.
        reach(kDone);
      });
    }
    for (auto& t : threads) t.join();
    return results;
  }

 private:
  // Marks the step reached, then holds this push until what its rules wait for has happened (or
  // a generous bound has passed, so a broken push cannot hang the test).
  void reach(int step) {
    // Records the step and wakes every waiter under one lock, then waits on each rule that matches
    // this push and step. Example: rule {1, kRead, 0, kDone} holds push 1 just after it reads the
    // head, until push 0 has returned.
    std::unique_lock<std::mutex> lock(mu_);
    reached_.emplace(role_, step);
    cv_.notify_all();
    for (const Rule& rule : rules_) {
      if (rule.who != role_ || rule.step != step) continue;
      cv_.wait_for(lock, std::chrono::seconds(30), [&] {
        return reached_.count({rule.other, rule.other_step}) > 0 ||
               reached_.count({rule.other, kDone}) > 0;
      });
    }
  }

  // -1 on any thread not started by run; no rule names -1, so such threads pass through reach
  // without waiting.
  static thread_local int role_;
  const std::vector<Rule> rules_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Pairs of (push, step) reached so far.
  std::set<std::pair<int, int>> reached_;  // guarded by mu_
};

thread_local int PushRace::role_ = -1;

TEST_F(SyncTest, RacingPushesTellTheLoser) {
  env_.set("TARNWICK_HTTP_AUTH_TOKEN", "shared-token");
  // A server whose root is under the temp folder and which requires the same token the pushes send
  // from the environment.
  tarnwick::testing::SyncHarness server({dir_.path() / "root", std::string("shared-token")});
  constexpr int kRead = PushRace::kRead;
  constexpr int kBefore = PushRace::kBefore;
  constexpr int kAfter = PushRace::kAfter;
  struct Case {
    const char* name;
    bool folder;
    std::vector<PushRace::Rule> rules;
    int winner;  // -1: either
  };
  // Case 1: both read the head before either writes, so either may win. Cases 2 and 3: push 0
  // writes only after push 1 has read the head, and push 1 goes on only after push 0 is done, so
  // push 1 pushes from a stale head. Case 4: both pass the check before writing, and push 1 writes
  // only after push 0 has written, so the server must refuse it.
  const Case cases[] = {
      {"folder, both read, then race for the lock", true,
       {{0, kRead, 1, kRead}, {1, kRead, 0, kRead}}, -1},
      {"folder, second writes after the first is through", true,
       {{0, kBefore, 1, kRead}, {1, kRead, 0, PushRace::kDone}}, 0},
      {"server, second writes after the first is through", false,
       {{0, kBefore, 1, kRead}, {1, kRead, 0, PushRace::kDone}}, 0},
      {"server, both pass the check, then write one after the other", false,
       {{0, kBefore, 1, kBefore}, {1, kBefore, 0, kAfter}, {0, kAfter, 1, PushRace::kDone}}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag gives each case its own remote and stores, so no case inherits another's heads.
    const std::string tag = std::to_string(n++);
    const std::string remote = c.folder ? dir_.file("remote" + tag)
                                        : server.url() + "/agents/agent" + tag;
    const std::string a = "a" + tag;
    const std::string b = "b" + tag;
    lesson(a, "base");
    ASSERT_EQ(run(push, {remote, "--db", db(a)}).rfind("pushed 1", 0), 0u);
    ASSERT_EQ(run(clone, {remote, "--db", db(b)}).rfind("Cloned", 0), 0u);
    lesson(a, "mine");
    lesson(b, "theirs");
    // Heads taken before the race, to compare the remote head with the winner's.
    const std::vector<std::string> heads{head(a), head(b)};

    PushRace race(c.rules);
    const auto results = race.run({{remote, "--db", db(a)}, {remote, "--db", db(b)}});
    int won = -1;
    int lost = 0;
    for (int i = 0; i < 2; ++i) {
      if (results[i].rfind("pushed 1 commit(s)", 0) == 0) {
        won = i;
      } else {
        // The push that lost must say exactly kHeadMoved, with no other text.
        EXPECT_EQ(results[i], "error: " + std::string(kHeadMoved));
        ++lost;
      }
    }
    EXPECT_EQ(lost, 1) << results[0] << " | " << results[1];
    // Without exactly one loser, won may still be -1, so heads[won] is not read.
    if (lost != 1) continue;
    if (c.winner >= 0) {
      EXPECT_EQ(won, c.winner);
    }
    auto remote_head = get_remote_ref(make_remote(remote, std::nullopt));
    ASSERT_TRUE(remote_head.ok());
    EXPECT_EQ(remote_head->value_or(""), heads[won]);
  }
}

// Two clones with commits of their own push to one empty agent at once, unpaused, round after
// round: never both succeed, and the one that does is the remote head.
TEST_F(SyncTest, FreeRacingPushesNeverBothSucceed) {
  env_.set("TARNWICK_HTTP_AUTH_TOKEN", "shared-token");
  tarnwick::testing::SyncHarness server({dir_.path() / "root", std::string("shared-token")});
  lesson("a", "mine");
  lesson("b", "theirs");
  const std::vector<std::string> heads{head("a"), head("b")};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A fresh agent each round, so each round starts from an empty remote.
    const std::string remote = server.url() + "/agents/round" + std::to_string(round);
    std::vector<std::string> results(2);
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        {
          // A barrier: each thread waits until both are ready, so the two pushes start as close
          // together as possible.
          std::unique_lock<std::mutex> lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready == 2; });
        }
        std::ostringstream out, err;
        auto r = push({remote, "--db", db(i == 0 ? "a" : "b")}, out, err);
        results[static_cast<size_t>(i)] = r.ok() ? out.str() : "error: " + r.error().to_string();
      });
    }
    for (auto& t : threads) t.join();
    std::vector<int> won;
    for (int i = 0; i < 2; ++i) {
      if (results[static_cast<size_t>(i)].rfind("pushed 1 commit(s)", 0) == 0) won.push_back(i);
    }
    // ASSERT stops the test at the first round with zero or two winners.
    ASSERT_EQ(won.size(), 1u) << results[0] << " | " << results[1];
    auto remote_head = get_remote_ref(make_remote(remote, std::nullopt));
    ASSERT_TRUE(remote_head.ok());
    EXPECT_EQ(remote_head->value_or(""), heads[static_cast<size_t>(won[0])]);
  }
}

// A sync server that cannot have the ref's lock in time (a push to the agent's folder holds it)
// answers 503 and writes nothing: the push fails and says so, and goes through once it is free.
TEST_F(SyncTest, PushFailsWhileTheServersRefIsLocked) {
  env_.set("TARNWICK_HTTP_AUTH_TOKEN", "shared-token");
  tarnwick::testing::SyncHarness server(
      {dir_.path() / "root", std::string("shared-token"), std::chrono::milliseconds(200)});
  const std::string remote = server.url() + "/agents/held";
  const fs::path ref = dir_.path() / "root/agents/held/refs/heads/main";
  lesson("a", "base");
  ASSERT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  const std::string base = head("a");
  lesson("a", "next");
  {
    // Takes the agent's ref lock straight on the server's folder, without waiting. It is held
    // until the end of this block.
    auto lock = FileLock::acquire(ref_lock_file(ref), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.ok());
    const std::string refused = run(push, {remote, "--db", db("a")});
    EXPECT_NE(refused.find("HTTP 503: the ref is locked by another writer; try again"),
              std::string::npos)
        << refused;
    // The 503 left the server's ref at the base commit.
    EXPECT_EQ(*read_file(ref), base);
  }
  // The lock was released at the end of the block, so the same push now goes through.
  EXPECT_EQ(run(push, {remote, "--db", db("a")}).rfind("pushed 1", 0), 0u);
  EXPECT_EQ(*read_file(ref), head("a"));
}

// A folder remote on an NFS share: the ref's lock is taken there too, push after push.
TEST_F(SyncTest, FolderPushLocksTheRefUnderNfsRules) {
  const std::string remote = dir_.file("share/remote");
  // NFS lock rules apply while nfs is in scope. Two pushes in a row succeeding shows the lock from
  // the first was released.
  tarnwick::testing::NfsFlockRules nfs;
  for (const char* text : {"one", "two"}) {
    SCOPED_TRACE(text);
    lesson("a", text);
    EXPECT_EQ(run(push, {remote, "--db", db("a")}), "pushed 1 commit(s) \u2192 " + remote + "\n");
    EXPECT_EQ(*read_file(fs::path(remote) / "refs/heads/main"), head("a"));
  }
}

TEST_F(SyncTest, SyncServerRoundTrip) {
  env_.set("TARNWICK_ADMIN_TOKEN", "admin");
  tarnwick::testing::SyncHarness server({dir_.path() / "root", std::nullopt});
  const std::string url = server.url();
  // An agent id containing ../ is refused before any request is sent.
  EXPECT_EQ(run(cloud, {"register", "../x", url + "/", "--db", db("a")}),
            "error: invalid agent id: ../x");
  EXPECT_TRUE(server.requests().empty());

  const std::string reg = run(cloud, {"register", "agent1", url + "//", "--db", db("a")});
  // The trailing slashes given at registration are dropped from the agent's URL.
  EXPECT_EQ(reg, "registered agent 'agent1' \u2192 " + url +
                     "/agents/agent1 (token saved; rotated: false)\n  now: commit -m \u2026 && "
                     "push agent1\n");
  struct stat st {};
  ::stat((state("a") / "config.json").c_str(), &st);
  // The config that now holds the agent's token is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = *lookup_remote(*read_remotes_file(state("a")), "agent1")->token;

  lesson("a", "one");
  server.reset_counts();
  EXPECT_EQ(run(push, {"agent1", "--db", db("a")}),
            "pushed 1 commit(s) \u2192 " + url + "/agents/agent1\n");
  EXPECT_EQ(server.request_count("PUT /agents/agent1/objects/" + head("a")), 1);
  // Compare RemoteHelpers below: only plain http to another host is warned about.
  EXPECT_EQ(last_err_, "");  // a token to 127.0.0.1 raises no warning

  // The clone names the agent by URL, not by a remote name, so it takes its token from this
  // variable.
  env_.set("TARNWICK_HTTP_AUTH_TOKEN", token);
  server.reset_counts();
  const std::string cloned = run(clone, {url + "/agents/agent1", "--db", db("b")});
  EXPECT_EQ(cloned.rfind("Cloned agent local \u00b7 edges 1", 0), 0u) << cloned;
  EXPECT_EQ(server.request_count("GET /agents/agent1/objects/" + head("a")), 1);
  env_.unset("TARNWICK_HTTP_AUTH_TOKEN");

  lesson("a", "two");
  run(push, {"agent1", "--db", db("a")});
  server.reset_counts();
  EXPECT_EQ(run(pull, {"--db", db("b")}).rfind("pulled 1 commit(s)", 0), 0u);
  EXPECT_EQ(server.request_count("GET /agents/agent1/objects/" + head("a")), 1);
  EXPECT_EQ(server.requests().size(), 2u);  // the ref and the one new object

  // An address that names no agent answers 404 without the server's own text: an empty remote,
  // as any host's 404 on the ref is, with the form of an agent's address in what is said. Clone
  // fails, pull has nothing to do, push's upload is refused; nothing changes here or there.
  const std::string head_before = head("a");
  // Every path under root, sorted, to show the server's files are unchanged.
  const auto tree_of = [](const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> root_before = tree_of(dir_.path() / "root");
  // Three addresses on the server that are not agent addresses.
  for (const std::string& base : {url, url + "/agents", url + "/mcp"}) {
    SCOPED_TRACE(base);
    const std::string form = "an agent's address on a sync server has the form " +
                             std::string("<server>/agents/<name>, here ") + url + "/agents/<name>";
    EXPECT_EQ(run(clone, {base, "--db", db("c")}),
              "error: nothing to clone (remote is empty): " + base +
                  "; if it is meant to be an agent on a sync server: " + form);
    // A pull treats the 404 as an empty remote and prints the hint about the agent address form on
    // stderr.
    EXPECT_EQ(run(pull, {base, "--db", db("c")}), "nothing to pull (remote is empty)\n");
    EXPECT_EQ(last_err_, "hint: if " + base + " is meant to be an agent on a sync server: " +
                             form + "\n");
    EXPECT_EQ(run(push, {base, "--db", db("a")}),
              "error: PUT object \u2192 HTTP 404: (empty body); if " + base +
                  " is meant to be an agent on a sync server: " + form);
    EXPECT_FALSE(fs::exists(db("c")));
    EXPECT_FALSE(fs::exists(state("c")));
    EXPECT_EQ(head("a"), head_before);
    EXPECT_EQ(tree_of(dir_.path() / "root"), root_before);
  }
  // An agent of this server that has pushed nothing yet is an empty remote, and said so plainly.
  ASSERT_EQ(run(cloud, {"register", "agent2", url, "--db", db("d")}).rfind("registered", 0), 0u);
  // A registered agent that has nothing yet gives the plain message, with no hint.
  EXPECT_EQ(run(pull, {"agent2", "--db", db("d")}), "nothing to pull (remote is empty)\n");
  EXPECT_EQ(last_err_, "");
  env_.set("TARNWICK_HTTP_AUTH_TOKEN",
           *lookup_remote(*read_remotes_file(state("d")), "agent2")->token);
  EXPECT_EQ(run(clone, {url + "/agents/agent2", "--db", db("c")}),
            "error: nothing to clone (remote is empty): " + url + "/agents/agent2");
  env_.unset("TARNWICK_HTTP_AUTH_TOKEN");

  EXPECT_EQ(run(cloud, {"list", url, "--db", db("a")}),
            "agents on " + url +
                ":\n  agent1 (token: provisioned)\n  agent2 (token: provisioned)\n");
  // Revoking also drops agent1 from a's remotes, as the next line checks.
  EXPECT_EQ(run(cloud, {"revoke", "agent1", url, "--db", db("a")}),
            "revoked token for agent 'agent1' and dropped the local remote\n");
  EXPECT_FALSE(lookup_remote(*read_remotes_file(state("a")), "agent1"));
  lesson("a", "three");
  // The token is now revoked and no remote supplies it, so the server refuses even the first
  // request, which reads the ref.
  EXPECT_EQ(run(push, {url + "/agents/agent1", "--db", db("a")}),
            "error: GET refs \u2192 HTTP 401: unauthorized: missing or invalid bearer token");
  env_.unset("TARNWICK_ADMIN_TOKEN");
  // Listing agents needs the admin token, which is no longer set.
  EXPECT_EQ(run(cloud, {"list", url, "--db", db("a")}),
            "error: list failed \u2192 HTTP 401: unauthorized: admin token required "
            "(TARNWICK_ADMIN_TOKEN)");
}

TEST(RemoteHelpers, PathsUrlsAndSummaries) {
  EXPECT_FALSE(looks_like_path("http://x"));
  EXPECT_TRUE(looks_like_path("HTTP://x"));
  EXPECT_TRUE(looks_like_path("file://x"));
  EXPECT_TRUE(looks_like_path("~"));
  EXPECT_FALSE(looks_like_path(""));
  // An empty token is kept as an empty string, and trailing slashes are dropped from the URL.
  auto s = std::get<ServerRemote>(make_remote("https://h/agents/a//", std::string()));
  EXPECT_EQ(s.url, "https://h/agents/a");
  EXPECT_EQ(s.token, std::string());
  EXPECT_EQ(error_body_summary(""), "(empty body)");
  // The summary of a 1000-character body is cut to its first 200 characters.
  EXPECT_EQ(error_body_summary(std::string(1000, 'x')), std::string(200, 'x'));
  std::ostringstream err;
  // Only the first call warns. The warning names the host alone, without the user or the port; the
  // [::1] loopback and the https address get no warning.
  warn_plain_http(ServerRemote{"http://user@example.com:80/x", "t"}, err);
  warn_plain_http(ServerRemote{"http://[::1]:9/x", "t"}, err);
  warn_plain_http(ServerRemote{"https://example.com/x", "t"}, err);
  EXPECT_EQ(err.str(), "warning: sending a bearer token over plain http to example.com\n");
}

// A config file that cannot be read as JSON, or whose remotes is not an object, makes remote fail
// and stays byte for byte as it was.
TEST(RemotesFile, DamagedFilesAreNeverOverwritten) {
  store::testing::TempDir dir;
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  const std::string db = dir.file("x.db");
  const fs::path state = state_dir(db);
  ASSERT_TRUE(atomic_write(state / "config.json", "{\"remotes\": {\"a\": \"secret-token").ok());
  std::ostringstream out, err;
  auto r = remote({"add", "o", "/p", "--db", db}, out, err);
  ASSERT_FALSE(r.ok());
  // The error gives the position where parsing stopped.
  EXPECT_EQ(r.error().message(), "remotes file " + (state / "config.json").string() +
                                     " is not valid JSON (line 1, column 32)");
  EXPECT_EQ(*read_file(state / "config.json"), "{\"remotes\": {\"a\": \"secret-token");
  ASSERT_TRUE(atomic_write(state / "config.json", "{\"remotes\": 5, \"keep\": 1}").ok());
  EXPECT_FALSE(remote({"add", "o", "/p", "--db", db}, out, err).ok());
  // A null remotes is taken as empty. The unrelated "keep" key survives the rewrite.
  ASSERT_TRUE(atomic_write(state / "config.json", "{\"keep\": [], \"remotes\": null}").ok());
  ASSERT_TRUE(remote({"add", "o", "http://h/", "--db", db}, out, err).ok());
  EXPECT_EQ(*read_file(state / "config.json"),
            "{\n  \"keep\": [],\n  \"remotes\": {\n    \"o\": {\n      \"url\": \"http://h/\"\n    }\n  }\n}");
  out.str("");
  ASSERT_TRUE(remote({"list", "--db", db}, out, err).ok());
  EXPECT_EQ(out.str(), "o\thttp://h/\n");
  // Removing an unknown name fails and names it.
  EXPECT_EQ(remote({"rm", "zz", "--db", db}, out, err).error().message(), "no remote named 'zz'");
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

/*
 * Tests for the git-style commands (commit, log, checkout, session-commit, remote, push, pull,
 * clone and cloud) run against a real store file. The GitTest fixture points TARNWICK_DB at the
 * fixture's store so commands work without --db, and `run` reduces each call to its printed output
 * or its error chain. Several tests write commit objects straight into the state folder with
 * atomic_write and build_commit_object to make cases the commands would never write themselves: a
 * looping parent chain, a snapshot the store refuses, and two names sharing a prefix. Checkout
 * tests often close the fixture's handle first and reopen it afterwards to read the replaced
 * store.
 */
#include "cli/commands/git/commit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <sstream>

#include "cli/commands/git/files.hpp"
#include "cli/commands/git/log.hpp"
#include "cli/commands/git/placing_lock.hpp"
#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/session_commit.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/git/sync.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/file_tree.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

class GitTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // Settings are cleared before the base fixture starts, so values from the environment cannot
    // reach the commands; TARNWICK_DB is set only after the base SetUp has made the store, so
    // commands called without --db act on that file.
    env_.clear_settings();
    StoreTest::SetUp();
    env_.set("TARNWICK_DB", db_path());
  }

  // Runs a command; returns its output, or "error: <chain>".
  std::string run(CommandResult (*cmd)(const Args&, std::ostream&, std::ostream&),
                  const Args& args) {
    // Only stdout is returned on success; whatever the command wrote to `err` is dropped, so tests
    // compare against the main output alone.
    std::ostringstream out, err;
    auto r = cmd(args, out, err);
    if (!r.ok()) return "error: " + r.error().to_string();
    return out.str();
  }

  void add_edge(const std::string& n) {
    // For n = "1" this inserts chunks d1 ("decision 1") and o1 ("outcome 1") and one caused edge
    // d1→o1, so each call shows up as "edges +1, chunks +2" in a commit's delta.
    exec("INSERT INTO chunks (id, text, created_at) VALUES ('d" + n + "', 'decision " + n +
         "', 1), ('o" + n + "', 'outcome " + n + "', 1)");
    exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES "
         "('d" + n + "', 'o" + n + "', 'caused', 1, 1)");
  }

  fs::path state() const { return state_dir(db_path()); }
  // Yields "" while HEAD is unborn, so comparisons need no separate case for a repo without
  // commits.
  std::string head() { return read_head(state())->value_or(""); }

  tarnwick::testing::EnvGuard env_;
};

TEST_F(GitTest, CommitMessagesDeltasAndNothingToCommit) {
  EXPECT_EQ(run(commit, {}),
            "error: commit requires -m <message> (git philosophy: messages are human intent)");
  EXPECT_EQ(run(commit, {"-m", "  "}).rfind("error: commit requires -m", 0), 0u);
  EXPECT_EQ(run(commit, {"-m"}), "error: -m requires a message");
  EXPECT_EQ(run(commit, {"--x"}), "error: unknown flag: --x");
  EXPECT_EQ(run(commit, {"x"}), "error: unexpected argument: x");

  add_edge("1");
  // Both -m and --message pieces are kept and joined by a space, which is why the line reads "a
  // b".
  const std::string first = run(commit, {"-m", "a", "--message", "b"});
  EXPECT_NE(first.find(" \u2014 a b  (\u0394 edges +1, meta_edges +0, chunks +2)\n"),
            std::string::npos)
      << first;
  // Changing the agent alone leaves the snapshot equal, so the next commit reports nothing to
  // commit; the new agent id is recorded only by the following commit, whose content differs.
  env_.set("TARNWICK_AGENT_ID", "other");
  EXPECT_EQ(run(commit, {"-m", "again"}), "nothing to commit, working tree clean\n");
  exec("DELETE FROM causal_edges");
  exec("DELETE FROM chunks");
  const std::string second = run(commit, {"-m", "drop"});
  EXPECT_NE(second.find("(\u0394 edges -1, meta_edges +0, chunks -2)"), std::string::npos);
  auto c = load_local_commit(state(), head());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->meta.agent_id, "other");

  // Reverting to the first snapshot and committing would name the first object again.
  add_edge("1");
  const std::string before = head();
  // Committing a snapshot equal to an earlier one is refused rather than reusing that object, and
  // HEAD stays where it was.
  EXPECT_NE(run(commit, {"-m", "revert"}).find("error: snapshot equals earlier commit "),
            std::string::npos);
  EXPECT_EQ(head(), before);
}

TEST_F(GitTest, LogWalksNewestFirst) {
  EXPECT_EQ(run(log, {}), "(no commits yet)\n");
  for (const char* n : {"1", "2", "3"}) {
    add_edge(n);
    run(commit, {"-m", std::string("c") + n});
  }
  const std::string full = run(log, {});
  // Three full entries give 15 newlines, five per commit, while --oneline gives one line per
  // commit with the newest first.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 15);
  EXPECT_NE(full.find("  \u0394 edges +1, meta_edges +0, chunks +2\n\n"), std::string::npos);
  EXPECT_NE(full.find("  Author: agent <local>\n"), std::string::npos);
  const std::string one = run(log, {"--oneline"});
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 3);
  EXPECT_LT(one.find("  c3\n"), one.find("  c1\n"));
  const std::string limited = run(log, {"--oneline", "--limit", "0"});
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 1);
  EXPECT_EQ(run(log, {"--limit", "x"}), "error: --limit must be an integer: invalid digit found in string");
  // Here "--oneline" is taken as the value of --db, a store with no commits, so the full empty-log
  // message appears rather than an error.
  EXPECT_EQ(run(log, {"--db", "--oneline"}), "(no commits yet)\n");

  // A parent chain that loops is reported, not walked forever.
  auto top = load_local_commit(state(), head());
  ASSERT_TRUE(top.ok());
  auto bottom = load_local_commit(state(), *top->meta.parent);
  ASSERT_TRUE(bottom.ok());
  auto mid_hash = *bottom->meta.parent;
  auto first = load_local_commit(state(), mid_hash);
  ASSERT_TRUE(first.ok());
  // c1 is rewritten in place under its own hash with c3 as its parent, so the walk runs c3 → c2 →
  // c1 → c3.
  CommitMeta looped = first->meta;
  looped.parent = top->meta.hash;
  std::vector<std::string> lines(first->records.begin(), first->records.end());
  ASSERT_TRUE(atomic_write(state() / "objects" / mid_hash, build_commit_object(looped, lines)).ok());
  EXPECT_NE(run(log, {}).find("error: commit history loops at "), std::string::npos);
}

TEST_F(GitTest, CheckoutReferences) {
  EXPECT_EQ(run(checkout, {"HEAD"}).rfind("error: not a memory repo (no .vq state next to ", 0), 0u);
  ASSERT_TRUE(init_state_dir(state()).ok());
  EXPECT_EQ(run(checkout, {"HEAD"}), "error: no commits yet (HEAD is unborn)");
  add_edge("1");
  run(commit, {"-m", "one"});
  const std::string one = head();
  struct Case {
    std::string ref;
    std::string error;
  };
  // With only one commit, HEAD~1 walks past the start; an 8-hex prefix is looked up and not found;
  // a full 64-char hash is reported by its first 8 chars; and a non-hex char in a full-length ref
  // makes it an invalid hash rather than a prefix.
  const Case cases[] = {
      {"HEA", "commit reference too short: 'HEA' (use >=8 hex chars, HEAD, or HEAD~N)"},
      {"abcdefg", "commit reference too short: 'abcdefg' (use >=8 hex chars, HEAD, or HEAD~N)"},
      {"HEADX", "expected HEAD or HEAD~N"},
      {"HEAD~", "expected HEAD or HEAD~N: cannot parse integer from empty string"},
      {"HEAD~-1", "expected HEAD or HEAD~N: invalid digit found in string"},
      {"HEAD~1", "HEAD~N walks past the first commit"},
      {"12345678", "commit '12345678' not found locally (pull first?)"},
      {std::string(64, 'b'), "commit bbbbbbbb not found locally (pull first?)"},
      {std::string(63, 'b') + "z", "invalid commit hash: " + std::string(63, 'b') + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(run(checkout, {c.ref}).rfind("error: " + c.error, 0), 0u) << run(checkout, {c.ref});
  }
  // Two objects sharing a prefix.
  ASSERT_TRUE(atomic_write(state() / "objects" / (one.substr(0, 8) + std::string(56, '0')), "x").ok());
  EXPECT_EQ(run(checkout, {one.substr(0, 8)}),
            "error: ambiguous commit prefix '" + one.substr(0, 8) + "': matches 2");

  add_edge("2");
  run(commit, {"-m", "two"});
  // "HEAD~+1" resolves like HEAD~1 and brings back the first commit, whose output reports the
  // count it restored and the backup it took first.
  const std::string out = run(checkout, {"HEAD~+1"});
  EXPECT_EQ(out.rfind("checkout " + one.substr(0, 8) + " \u2014 one  (edges 1, meta_edges 0, "
                                                           "chunks 2 restored)\n  imported 1\n"
                                                           "  pre-checkout backup: ",
                      0),
            0u)
      << out;
  EXPECT_EQ(head(), one);
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 1);
  // The restored chunks are indexed again, so the token "outcome" from chunk o1 is found in
  // bm25_index.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index WHERE token = 'outcome'"), 1);
}

TEST_F(GitTest, CheckoutWithoutStoreFileAndChunkOnlySnapshot) {
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('x', 'x', 1)");
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('y', 'y', 1)");
  exec("INSERT INTO meta_causal_edges (from_id, to_id, relation, discovered_at, valid_to) VALUES "
       "('x', 'y', 'refines', 1, 5)");
  run(commit, {"-m", "meta"});
  // With the store file and its -wal and -shm side files gone, checkout has nothing to back up and
  // still imports the snapshot, a chunk-only one with a retired meta edge whose valid_to of 5 must
  // survive.
  store_.reset();
  fs::remove(db_path());
  fs::remove(db_path() + "-wal");
  fs::remove(db_path() + "-shm");
  const std::string out = run(checkout, {"HEAD"});
  EXPECT_EQ(out.find("pre-checkout backup"), std::string::npos) << out;
  EXPECT_NE(out.find("  imported 1\n"), std::string::npos) << out;
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meta_causal_edges WHERE valid_to = 5"), 1);
}

// A child that opens the store, writes `writes` rows while an open read transaction keeps them
// in the log, acknowledges each, and waits to be killed.
pid_t start_child(const std::string& db, int writes, int ack_fd) {
  // The parent gets the child's pid back at once; the child never returns, and its exit codes 1 to
  // 5 mark which step failed.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto opened = store::open_file(db);
  if (!opened.ok()) ::_exit(1);
  auto reader = store::checkout_connection(*opened);
  // The open read transaction stays open until the child dies, so the inserts that follow cannot
  // be checkpointed out of the write-ahead log.
  if (!reader.ok() || !(*reader)->exec("BEGIN; SELECT COUNT(*) FROM chunks;").ok()) ::_exit(2);
  for (int i = 0; i < writes; ++i) {
    auto conn = store::checkout_connection(*opened);
    if (!conn.ok()) ::_exit(3);
    auto st = (*conn)->exec("INSERT INTO agent_facts (key, value, created_at, updated_at) VALUES "
                            "('k', 'v" + std::to_string(i) + "', 1, 1)");
    if (!st.ok()) ::_exit(4);
    const char ack = 1;
    if (::write(ack_fd, &ack, 1) != 1) ::_exit(5);
  }
  ::pause();
  ::_exit(0);
}

TEST_F(GitTest, FailedCheckoutKeepsEveryAcknowledgedWrite) {
  add_edge("1");
  run(commit, {"-m", "base"});
  const std::string base = head();
  // A well-hashed snapshot whose edge the store refuses.
  const std::vector<std::string> lines = {
      R"({"created_at":1,"id":"A","text":"a","type":"chunk"})",
      R"({"created_at":1,"id":"B","text":"b","type":"chunk"})",
      R"({"from_id":"A","to_id":"B","relation":"bogus","type":"edge"})"};
  CommitMeta meta;
  // The object's name is the hash of its records, so it is accepted as a commit; only the store's
  // import rejects the edge's relation.
  meta.hash = records_hash(lines);
  meta.message = "bad";
  ASSERT_TRUE(atomic_write(state() / "objects" / meta.hash, build_commit_object(meta, lines)).ok());

  // The fixture's handle is closed so the child is the only process holding the store.
  store_.reset();
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t pid = start_child(db_path(), 50, acks[1]);
  ::close(acks[1]);
  int acknowledged = 0;
  char c;
  while (acknowledged < 50 && ::read(acks[0], &c, 1) == 1) ++acknowledged;
  ::close(acks[0]);
  ASSERT_EQ(acknowledged, 50);

  // While the writer lives the store is in use.
  EXPECT_EQ(run(checkout, {"HEAD"}),
            "error: database is in use by another process; stop it before checkout");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A non-empty log after SIGKILL shows the 50 acknowledged rows live only in the log, the case a
  // failed checkout must not lose.
  ASSERT_GT(fs::file_size(db_path() + "-wal"), 0u);

  const std::string out = run(checkout, {meta.hash});
  EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
  EXPECT_EQ(head(), base);
  // The failed checkout leaves HEAD at base, no backup in backups, all 50 facts, the original
  // edge, a store that passes integrity_check, and no ".checkout" files beside it.
  EXPECT_TRUE(fs::is_empty(state() / "backups"));
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts"), 50);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 1);
  EXPECT_EQ(*text("PRAGMA integrity_check"), "ok");
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".checkout"), std::string::npos);
  }
}

// A checkout that stops before the store is replaced, here because another command holds the
// store's placing lock past the wait, leaves the store and its branch as they were and takes its
// own backup away again.
TEST_F(GitTest, RefusedCheckoutLeavesNoBackup) {
  add_edge("1");
  run(commit, {"-m", "one"});
  add_edge("2");
  run(commit, {"-m", "two"});
  const std::string two = head();
  store_.reset();
  set_placing_wait_for_testing(std::chrono::milliseconds(50));
  {
    // Holding the placing lock in this process makes checkout wait its 50 ms and give up before it
    // replaces anything.
    auto held = PlacingLock::take(state(), /*create=*/false);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(run(checkout, {"HEAD~1"}),
              "error: " + state().string() + " is still locked by another process after 50 ms");
  }
  // The wait is set back to 0 before the retry, which then succeeds and leaves exactly one backup.
  set_placing_wait_for_testing(std::chrono::milliseconds(0));
  EXPECT_TRUE(fs::is_empty(state() / "backups"));
  EXPECT_EQ(head(), two);
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), 2);
  store_.reset();
  EXPECT_EQ(run(checkout, {"HEAD~1"}).rfind("checkout ", 0), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(state() / "backups"), fs::directory_iterator()),
            1);
}

// Text a command would store and could not read back (bytes that are not UTF-8) is refused before
// anything is written, and the history and the remotes stay usable. A folder whose path is not
// UTF-8 is reached by its path; only saving that path is refused.
TEST_F(GitTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  using Cmd = CommandResult (*)(const Args&, std::ostream&, std::ostream&);
  const std::string folder = dir_.file("remote");
  // The byte \xe9 on its own is not valid UTF-8, so this path can be reached on disk but cannot be
  // saved as text.
  const std::string latin1 = dir_.file("caf\xe9");
  add_edge("1");
  ASSERT_EQ(run(commit, {"-m", "one"}).rfind("commit ", 0), 0u);
  ASSERT_EQ(run(git::remote, {"add", "origin", folder}), "remote origin \u2192 " + folder + "\n");
  ASSERT_EQ(run(push, {}).rfind("pushed 1 commit(s)", 0), 0u);
  // An uncommitted edge gives the commit cases something to commit, so they fail only on their
  // message.
  add_edge("2");
  // Each refused case is compared with this listing of the state folder, showing that it wrote
  // nothing there.
  const auto before = tarnwick::testing::file_tree(state());

  struct Case {
    const char* name;
    Cmd cmd;
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {"commit message", commit, {"-m", "caf\xe9 fix"}, "commit message is not valid UTF-8"},
      {"one piece of a message", commit, {"-m", "fine", "-m", "\xff"},
       "commit message is not valid UTF-8"},
      {"cut sequence", commit, {"-m", "caf\xc3"}, "commit message is not valid UTF-8"},
      {"session-commit message", session_commit, {"-m", "caf\xe9"},
       "commit message is not valid UTF-8"},
      {"remote name", git::remote, {"add", "or\xe9", folder}, "remote name is not valid UTF-8"},
      {"remote path", git::remote, {"add", "mirror", latin1}, "remote path is not valid UTF-8"},
      {"remote URL", git::remote, {"add", "mirror", "http://127.0.0.1:9/caf\xe9"},
       "remote URL is not valid UTF-8"},
      {"cloud server URL", cloud, {"register", "agent", "http://127.0.0.1:9/caf\xe9"},
       "server URL is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.cmd, c.args), "error: " + c.error);
    EXPECT_EQ(tarnwick::testing::file_tree(state()), before);
  }

  // The folder is pushed to and pulled from by its path; a clone, which would save that path as
  // its origin, is refused before it creates anything.
  EXPECT_EQ(run(push, {latin1}), "pushed 1 commit(s) \u2192 " + latin1 + "\n");
  EXPECT_EQ(run(pull, {latin1}), "already up to date\n");
  const std::string cloned = dir_.file("cloned.db");
  EXPECT_EQ(run(clone, {latin1, "--db", cloned}),
            "error: cannot save origin: remote path is not valid UTF-8");
  EXPECT_FALSE(fs::exists(cloned));
  EXPECT_FALSE(fs::exists(state_dir(cloned)));
  EXPECT_EQ(tarnwick::testing::file_tree(state()), before);

  // The history reads back and moves on.
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [](const auto& e) { return e.first.rfind("objects/", 0) == 0; }),
            1);
  EXPECT_NE(run(log, {"--oneline"}).find("  one\n"), std::string::npos);
  // The same word spelled with valid UTF-8 bytes commits, pushes and names a remote without
  // trouble.
  EXPECT_EQ(run(commit, {"-m", "caf\xc3\xa9 fix"}).rfind("commit ", 0), 0u);
  EXPECT_NE(run(log, {"--oneline"}).find("  caf\xc3\xa9 fix\n"), std::string::npos);
  EXPECT_EQ(run(push, {}), "pushed 1 commit(s) \u2192 " + folder + "\n");
  ASSERT_EQ(run(git::remote, {"add", "or\xc3\xa9", folder}).rfind("remote ", 0), 0u);
  EXPECT_EQ(run(push, {"or\xc3\xa9"}), "everything up-to-date\n");
  // The fixture's handle is closed before the two checkouts, which must both succeed on the
  // history kept after the refusals.
  store_.reset();
  EXPECT_EQ(run(checkout, {"HEAD"}).rfind("checkout ", 0), 0u);
  EXPECT_EQ(run(checkout, {"HEAD~1"}).rfind("checkout ", 0), 0u);
}

// session-commit commits the store it was given, whatever bytes its path holds.
TEST_F(GitTest, SessionCommitKeepsTheStorePathAsGiven) {
  const std::string other = dir_.file("caf\xe9.db");
  {
    auto opened = store::open_file(other);
    ASSERT_TRUE(opened.ok());
    auto conn = store::checkout_connection(*opened);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)
                    ->exec("INSERT INTO chunks (id, text, created_at) VALUES ('a', 'a', 1), "
                           "('b', 'b', 1); INSERT INTO causal_edges (from_id, to_id, relation, "
                           "event_time, discovered_at) VALUES ('a', 'b', 'caused', 1, 1)")
                    .ok());
  }
  const std::string out = run(session_commit, {"-m", "latin", "--db", other});
  EXPECT_NE(out.find("session-commit: latin\n"), std::string::npos) << out;
  auto head = read_head(state_dir(other));
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(head->has_value());
  // The path is not rewritten: no file appears under the name the bytes would get with a
  // replacement character.
  EXPECT_FALSE(fs::exists(dir_.file("caf\xef\xbf\xbd.db")));
}

TEST(SessionCommitMessage, TextAndCut) {
  EXPECT_EQ(session_commit_message("s.jsonl", 2, 3, 1),
            "session s.jsonl: 1 new lesson(s) (2 decisions, 3 events)");
  // A 300-char session name gives a message cut to 256 bytes.
  const std::string cut = session_commit_message(std::string(300, 'x'), 0, 0, 0);
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_EQ(format_commit_time(0), "1970-01-01 00:00");
  // A time too far out for a date is printed as its plain number.
  EXPECT_EQ(format_commit_time(INT64_MAX), std::to_string(INT64_MAX));
}

}  // namespace
}  // namespace tarnwick::cli::commands::git

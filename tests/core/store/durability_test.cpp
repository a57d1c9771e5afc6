// Several processes on one file, a writer killed mid-stream, a store inherited across fork(), and
// a disk that fills up and is freed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/store/decisions.hpp"
#include "core/store/edges.hpp"
#include "core/store/pool.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;

// Waits for a child and returns its exit status (-1 when it did not exit normally).
int wait_exit(pid_t pid) {
  // Returns -1 if waitpid fails or if the child died by a signal.
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// In each round four children open one new file at the same moment and each writes one decision,
// so creating the file and its schema has to succeed for all of them at once.
TEST(Durability, ProcessesOpeningOneNewFileTogetherAllSucceed) {
  TempDir dir;
  constexpr int kRounds = 5;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::string path = dir.file("race" + std::to_string(round) + ".db");
    // The children block reading the gate until the parent closes both ends; then each read
    // returns end-of-file and they all start together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // Children leave through _exit so that the parent's test framework does not run again in
      // them; exit codes 1 and 2 tell a failed open from a failed write.
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // released together when the parent closes the pipe
        auto opened = open_file(path);
        if (!opened.ok()) {
          std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
          ::_exit(1);
        }
        // All children share one context, so each write also looks for forks among the others'
        // edges.
        auto r = record_decision_full(*opened, "decision " + std::to_string(p), "it passed",
                                      "caused", 0.5, std::nullopt, "test", 1, std::nullopt,
                                      "shared context", std::nullopt);
        if (!r.ok()) {
          std::fprintf(stderr, "write: %s\n", r.error().to_string().c_str());
          ::_exit(2);
        }
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0) << "round " << round;
    auto opened = open_file(path);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*count_edges(*opened), kProcesses);
  }
}

// A child writes without end and reports each edge id only after its write returned; once 300 ids
// have arrived the parent kills it with SIGKILL, so the kill lands mid-stream.
TEST(Durability, KilledWriterLosesNoAcknowledgedDecision) {
  TempDir dir;
  std::string path = dir.file("killed.db");
  {
    // The file is created before the fork, so the child opens an existing store.
    auto created = open_file(path);
    ASSERT_TRUE(created.ok());
  }
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(acks[0]);
    auto opened = open_file(path);
    if (!opened.ok()) ::_exit(1);
    for (int i = 0;; ++i) {
      // Decisions repeat every 50 writes and every third outcome is a failure, so positive writes
      // keep retiring earlier failures; contexts cycle through 7 values, which creates forks.
      auto r = record_decision_full(*opened, "decision " + std::to_string(i % 50),
                                    i % 3 ? "tests passed" : "build failed", "caused", 0.5, "ops",
                                    "test", i, std::nullopt, "ctx " + std::to_string(i % 7),
                                    std::vector<int64_t>{i, i - 1});
      if (!r.ok()) ::_exit(2);
      int64_t id = r->edge_id;
      if (::write(acks[1], &id, sizeof id) != sizeof id) ::_exit(3);
    }
  }
  ::close(acks[1]);
  std::set<int64_t> acknowledged;
  int64_t id = 0;
  while (acknowledged.size() < 300 && ::read(acks[0], &id, sizeof id) == sizeof id) {
    acknowledged.insert(id);
  }
  ::kill(pid, SIGKILL);
  while (::read(acks[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
  ::close(acks[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that stopped on a signal was killed, rather than having quit on a failed write.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << WEXITSTATUS(status);
  ASSERT_GE(acknowledged.size(), 300u);

  auto reopened = open_file(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  auto conn = checkout_connection(*reopened);
  // integrity_check returns the single row "ok" for a sound file, and foreign_key_check returns no
  // rows when no reference dangles.
  auto check = (*conn)->prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text_view_at(0), "ok");
  auto fk = (*conn)->prepare_uncached("PRAGMA foreign_key_check");
  EXPECT_FALSE(*fk->step());
  // The joins require the edge together with both of its chunks, so the count is 1 only if all
  // three survived.
  auto present = (*conn)->prepare_uncached(
      "SELECT COUNT(*) FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
      "JOIN chunks ct ON ct.id = ce.to_id WHERE ce.id = ?1");
  for (int64_t acked : acknowledged) {
    present->bind(1, acked);
    ASSERT_TRUE(*present->step());
    EXPECT_EQ(present->int64_at(0), 1) << "edge " << acked;
    present->reset();
  }
}

// Every acknowledged edge is there with both of its chunks, and the file is sound.
void expect_all_present(const std::string& path, const std::set<int64_t>& acknowledged) {
  auto reopened = open_file(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  auto conn = checkout_connection(*reopened);
  ASSERT_TRUE(conn.ok());
  auto check = (*conn)->prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text_view_at(0), "ok");
  auto present = (*conn)->prepare_uncached(
      "SELECT COUNT(*) FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
      "JOIN chunks ct ON ct.id = ce.to_id WHERE ce.id = ?1");
  // Missing edges are counted rather than asserted one by one, so a loss shows up as a single
  // failure.
  int64_t missing = 0;
  for (int64_t acked : acknowledged) {
    present->bind(1, acked);
    ASSERT_TRUE(*present->step());
    if (present->int64_at(0) != 1) ++missing;
    present->reset();
  }
  EXPECT_EQ(missing, 0);
}

// Event times advance once every 50 writes and contexts cycle through 5 values.
Result<RecordedDecision> write_decision(const CausalStore& store, const std::string& who, int i) {
  // New texts every time, so that every write mints new chunk ids.
  return record_decision_full(store, who + " chose plan " + std::to_string(i),
                              who + " saw result " + std::to_string(i), "caused", 0.5,
                              std::nullopt, "test", 1700000000 + i / 50, std::nullopt,
                              "ctx " + std::to_string(i % 5), std::nullopt);
}

// Returns 0 when the file does not exist, for example when no log has been created yet.
int64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

struct WritersOutcome {
  std::set<int64_t> acknowledged;
  int refused = 0;  // writes that failed, by their message
  std::set<std::string> errors;
  // The largest size of the "-wal" file seen by the sampler while the writers ran.
  int64_t largest_log = 0;
};

// `processes` writers on one file for `seconds`, each reporting its acknowledged edges through a
// pipe; the log's size is sampled meanwhile.
WritersOutcome run_writers(const std::string& path, int processes, int seconds) {
  WritersOutcome out;
  int reports[2];
  EXPECT_EQ(::pipe(reports), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    // Each report is a fixed 256-byte record. POSIX keeps pipe writes of this size atomic, so
    // records from several writers never interleave.
    if (pid == 0) {
      ::close(reports[0]);
      int status = 0;
      {
        auto opened = open_file(path);
        if (!opened.ok()) ::_exit(1);
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
          auto r = write_decision(*opened, "writer " + std::to_string(p), i);
          // An edge id, or the failure's message after a zero.
          char buf[256] = {};
          if (r.ok()) {
            std::memcpy(buf, &r->edge_id, sizeof r->edge_id);
          } else {
            std::snprintf(buf + sizeof(int64_t), sizeof buf - sizeof(int64_t), "%s",
                          r.error().message().c_str());
          }
          // A short write turns the child's exit status into 3.
          if (::write(reports[1], buf, sizeof buf) != sizeof buf) status = 3;
        }
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(reports[1]);
  std::atomic<bool> done{false};
  // Polls the log size every 2 ms. largest_log is written only by this thread until it is joined.
  std::thread sampler([&] {
    while (!done.load()) {
      out.largest_log = std::max(out.largest_log, file_size_or_zero(path + "-wal"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  char buf[256];
  // Reading ends at end-of-file once every child has exited; this works only because the parent
  // has already closed its own write end.
  while (::read(reports[0], buf, sizeof buf) == sizeof buf) {
    int64_t id = 0;
    std::memcpy(&id, buf, sizeof id);
    // Edge ids are positive, so a zero id marks a failure record; its message is forced to end
    // within the buffer.
    if (id > 0) {
      out.acknowledged.insert(id);
    } else {
      ++out.refused;
      buf[sizeof buf - 1] = 0;
      out.errors.insert(buf + sizeof(int64_t));
    }
  }
  ::close(reports[0]);
  done = true;
  sampler.join();
  for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0);
  return out;
}

TEST(Durability, ConcurrentWritersAreNeverRefusedAndKeepTheLogBounded) {
  struct Case {
    int processes;
    int seconds;
  };
  // A few writers for longer, then many writers for a shorter time.
  for (const Case c : {Case{3, 10}, Case{8, 4}}) {
    SCOPED_TRACE(std::to_string(c.processes) + " writers");
    TempDir dir;
    const std::string path = dir.file("writers.db");
    { ASSERT_TRUE(open_file(path).ok()); }
    const WritersOutcome out = run_writers(path, c.processes, c.seconds);
    EXPECT_EQ(out.refused, 0);
    for (const auto& e : out.errors) ADD_FAILURE() << "refused: " << e;
    EXPECT_GT(out.acknowledged.size(), 100u);
    // The log must stay within kLogBoundBytes under either load.
    EXPECT_LE(out.largest_log, kLogBoundBytes);
    std::printf("%d writers: %zu decisions, largest log %lld bytes\n", c.processes,
                out.acknowledged.size(), static_cast<long long>(out.largest_log));
    expect_all_present(path, out.acknowledged);
  }
}

TEST(Durability, AForkedChildOpensItsOwnStoreAndBothExitCleanly) {
  TempDir dir;
  const std::string path = dir.file("fork.db");
  // The parent's store stays open across the fork; open_file is assumed to succeed here.
  std::optional<CausalStore> parent = *open_file(path);
  std::set<int64_t> acknowledged;
  // Enough log for the checkpoint thread to be running when the process forks.
  for (int i = 0; i < 150; ++i) {
    auto r = write_decision(*parent, "parent", i);
    ASSERT_TRUE(r.ok());
    acknowledged.insert(r->edge_id);
  }
  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child writes through a store it opens itself, not through the inherited one.
  if (pid == 0) {
    ::close(reports[0]);
    {
      auto own = open_file(path);
      if (!own.ok()) ::_exit(1);
      for (int i = 0; i < 100; ++i) {
        auto r = write_decision(*own, "child", i);
        if (!r.ok()) ::_exit(2);
        if (::write(reports[1], &r->edge_id, sizeof r->edge_id) != sizeof r->edge_id) ::_exit(3);
      }
    }
    // The inherited store goes away as on any normal exit; the parent's thread is not here.
    parent.reset();
    // std::exit runs the normal exit path, unlike the _exit calls in the other children.
    std::exit(0);
  }
  ::close(reports[1]);
  int64_t id = 0;
  while (::read(reports[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
  ::close(reports[0]);
  EXPECT_EQ(wait_exit(pid), 0);
  // The parent goes on writing through its own store after the child has exited: 150 + 100 + 50
  // writes make the 300 expected.
  for (int i = 150; i < 200; ++i) {
    auto r = write_decision(*parent, "parent", i);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    acknowledged.insert(r->edge_id);
  }
  parent.reset();
  EXPECT_EQ(acknowledged.size(), 300u);
  expect_all_present(path, acknowledged);
}

TEST(Durability, WritesResumeSoonAfterAFullDiskIsFreed) {
  TempDir dir;
  const std::string mount_point = dir.file("small");
  std::filesystem::create_directory(mount_point);
  // Mounting needs privileges; without them the test is skipped.
  if (::mount("tw-test", mount_point.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the full-disk test needs it";
  }
  struct Unmount {
    std::string at;
    // A lazy detach unmounts even if something still holds the mount busy.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  const std::string path = mount_point + "/full.db";
  const std::string filler = mount_point + "/filler";
  {
    // All but about 3 MiB taken by another file.
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(1 << 20, 'x');
    // Five 1 MiB blocks of the 8 MiB tmpfs.
    for (int i = 0; i < 5; ++i) fill << block;
  }
  std::set<int64_t> acknowledged;
  {
    auto opened = open_file(path);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    int i = 0;
    std::optional<Error> full;
    // Writes until the first failure, capped at 20000 attempts.
    for (; i < 20000 && !full; ++i) {
      auto r = write_decision(*opened, "writer", i);
      if (r.ok()) {
        acknowledged.insert(r->edge_id);
      } else {
        full = r.error();
      }
    }
    ASSERT_TRUE(full.has_value()) << "the disk never filled";
    // The failure's message must say the disk is full.
    EXPECT_NE(full->message().find("full"), std::string::npos) << full->to_string();
    EXPECT_GT(acknowledged.size(), 10u);

    std::filesystem::remove(filler);
    const auto freed = std::chrono::steady_clock::now();
    bool resumed = false;
    // Once space is freed, writes are retried every 10 ms for up to 5 s, but the first success
    // must come within 1 s.
    while (!resumed && std::chrono::steady_clock::now() - freed < std::chrono::seconds(5)) {
      auto r = write_decision(*opened, "writer", i++);
      if (r.ok()) {
        acknowledged.insert(r->edge_id);
        resumed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(resumed);
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::seconds(1));
    // And they go on: more than the space freed would hold if the log only grew.
    for (int more = 0; more < 300; ++more) {
      auto r = write_decision(*opened, "writer", i++);
      ASSERT_TRUE(r.ok()) << "after " << more << ": " << r.error().to_string();
      acknowledged.insert(r->edge_id);
    }
  }
  expect_all_present(path, acknowledged);
}

}  // namespace
}  // namespace tarnwick::store

// Several processes on one file, and a writer killed mid-stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Durability, ProcessesOpeningOneNewFileTogetherAllSucceed) {
  TempDir dir;
  constexpr int kRounds = 5;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::string path = dir.file("race" + std::to_string(round) + ".db");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // released together when the parent closes the pipe
        auto opened = open_file(path);
        if (!opened.ok()) {
          std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
          ::_exit(1);
        }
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

TEST(Durability, KilledWriterLosesNoAcknowledgedDecision) {
  TempDir dir;
  std::string path = dir.file("killed.db");
  {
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
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << WEXITSTATUS(status);
  ASSERT_GE(acknowledged.size(), 300u);

  auto reopened = open_file(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  auto conn = checkout_connection(*reopened);
  auto check = (*conn)->prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text_view_at(0), "ok");
  auto fk = (*conn)->prepare_uncached("PRAGMA foreign_key_check");
  EXPECT_FALSE(*fk->step());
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

}  // namespace
}  // namespace tarnwick::store

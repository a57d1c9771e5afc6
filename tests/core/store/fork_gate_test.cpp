// fork() while other threads use a store: every child opens its own store on the same file and
// writes, and neither side hangs. Each scenario runs in a process of its own under a hang guard,
// so that a deadlock on either side of a fork fails the test instead of stalling it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/decisions.hpp"
#include "core/store/fork_gate.hpp"
#include "core/store/pool.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;
using tarnwick::testing::wait_guarded;

constexpr auto kHangGuard = std::chrono::seconds(60);

// The address sanitizer's allocator is not held across fork() (only vfork is intercepted): a
// child forked while another thread allocates can inherit one of its locks held, and hang in its
// first allocation. Scenarios that fork many times while threads work are left out there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkUnsafeAllocator = true;
#else
constexpr bool kForkUnsafeAllocator = false;
#endif

// Runs `scenario` in a child process leading a process group of its own and returns its exit
// code (see wait_guarded); a hang kills the children it forked as well.
int run_guarded(const std::function<int()>& scenario) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::setpgid(0, 0);
    ::_exit(scenario());
  }
  if (pid < 0) return -1;
  (void)::setpgid(pid, pid);
  const int code = wait_guarded(pid, kHangGuard);
  ::kill(-pid, SIGKILL);  // whatever of the group outlived its leader
  return code;
}

Result<RecordedDecision> write_decision(const CausalStore& store, const std::string& who, int i) {
  return record_decision_full(store, who + " chose plan " + std::to_string(i),
                              who + " saw result " + std::to_string(i), "caused", 0.5,
                              std::nullopt, "test", 1700000000 + i, std::nullopt,
                              "ctx " + std::to_string(i % 5), std::nullopt);
}

// A child forked from a process whose threads use the store: it opens a store of its own on the
// same file, records one decision and closes it. 0 on success.
int child_records(const std::string& path, int n) {
  {
    auto own = open_file(path);
    if (!own.ok()) {
      std::fprintf(stderr, "child %d: open: %s\n", n, own.error().to_string().c_str());
      return 1;
    }
    auto r = write_decision(*own, "child", n);
    if (!r.ok()) {
      std::fprintf(stderr, "child %d: write: %s\n", n, r.error().to_string().c_str());
      return 2;
    }
  }
  return 0;
}

// Writer and reader threads run on one store while the main thread forks `children` times;
// each child must record through its own store. 0 when every child and every thread succeeded.
int fork_while_threads_work(const std::string& path, int children) {
  std::optional<CausalStore> parent;
  if (auto opened = open_file(path); opened.ok()) {
    parent = std::move(*opened);
  } else {
    return 10;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> writes{0};
  std::vector<std::thread> threads;
  // The writers pause a moment between writes, so that a child waiting for the write lock gets
  // it well within the busy timeout however loaded the machine is.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load() && i < 1'000'000; ++i) {
        if (write_decision(*parent, "writer " + std::to_string(w), i).ok()) {
          writes.fetch_add(1);
        } else {
          failures.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto conn = checkout_connection(*parent);
        if (!conn.ok()) {
          failures.fetch_add(1);
          continue;
        }
        auto stmt = (*conn)->prepare("SELECT id, confidence FROM causal_edges ORDER BY id DESC "
                                     "LIMIT 50");
        if (!stmt.ok()) {
          failures.fetch_add(1);
          continue;
        }
        for (int rows = 0; rows < 50; ++rows) {
          auto row = (*stmt)->step();
          if (!row.ok()) failures.fetch_add(1);
          if (!row.ok() || !*row) break;
        }
      }
    });
  }
  while (writes.load() < 20 && failures.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int failed_children = 0;
  for (int n = 0; n < children; ++n) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child_records(path, n));
    const int code = pid < 0 ? -1 : wait_guarded(pid, std::chrono::seconds(30));
    if (code != 0) {
      std::fprintf(stderr, "child %d ended with %d\n", n, code);
      ++failed_children;
    }
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  if (failures.load() != 0) {
    std::fprintf(stderr, "%d store calls of the parent failed\n", failures.load());
    return 11;
  }
  if (failed_children != 0) return 12;
  auto conn = checkout_connection(*parent);
  if (!conn.ok()) return 13;
  auto count = (*conn)->prepare_uncached(
      "SELECT COUNT(*) FROM causal_edges e JOIN chunks c ON c.id = e.from_id "
      "WHERE c.text LIKE 'child chose plan %'");
  if (!count.ok() || !*count->step() || count->int64_at(0) != children) return 14;
  auto check = (*conn)->prepare_uncached("PRAGMA integrity_check");
  if (!check.ok() || !*check->step() || check->text_view_at(0) != "ok") return 15;
  return 0;
}

TEST(ForkGate, ChildrenForkedWhileThreadsWriteAndReadOpenTheirOwnStores) {
  if (kForkUnsafeAllocator) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  TempDir dir;
  const std::string path = dir.file("forks.db");
  EXPECT_EQ(run_guarded([&] { return fork_while_threads_work(path, 50); }), 0);
}

// The forking thread holds a connection and a nested StoreCall while a writer thread works: the
// fork waits for the writer only. 0 on success.
int fork_from_inside_a_store_call(const std::string& path) {
  auto store = open_file(path);
  if (!store.ok()) return 10;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 1'000'000; ++i) (void)write_decision(*store, "writer", i);
  });
  int code = 0;
  {
    auto held = checkout_connection(*store);
    if (!held.ok()) code = 11;
    const StoreCall nested;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (code == 0 && wait_guarded(pid, std::chrono::seconds(30)) != 0) code = 12;
  }
  stop.store(true);
  writer.join();
  return code;
}

TEST(ForkGate, AThreadForkingInsideAStoreCallIsNotHeldBackByItself) {
  TempDir dir;
  const std::string path = dir.file("inside.db");
  EXPECT_EQ(run_guarded([&] { return fork_from_inside_a_store_call(path); }), 0);
}

// The child writes ten decisions through its own store, the parent closes its store, the child
// writes ten more and closes. 0 when all twenty are in the file.
int parent_closes_while_child_writes(const std::string& path) {
  std::optional<CausalStore> parent;
  if (auto opened = open_file(path); opened.ok()) parent = std::move(*opened);
  if (!parent || !write_decision(*parent, "parent", 0).ok()) return 10;
  int to_child[2];
  int to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return 11;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    {
      auto own = open_file(path);
      if (!own.ok()) ::_exit(1);
      for (int i = 0; i < 20 && code == 0; ++i) {
        char c = 0;
        if (i == 10 && (::write(to_parent[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1)) {
          code = 3;
        }
        if (code == 0 && !write_decision(*own, "child", i).ok()) code = 2;
      }
    }
    ::_exit(code);
  }
  char c = 0;
  if (::read(to_parent[0], &c, 1) != 1) return 12;
  parent.reset();
  if (::write(to_child[1], &c, 1) != 1) return 13;
  if (wait_guarded(pid, std::chrono::seconds(30)) != 0) return 14;
  auto reopened = open_file(path);
  if (!reopened.ok()) return 15;
  auto conn = checkout_connection(*reopened);
  if (!conn.ok()) return 16;
  auto count = (*conn)->prepare_uncached(
      "SELECT COUNT(*) FROM causal_edges e JOIN chunks c ON c.id = e.from_id "
      "WHERE c.text LIKE 'child chose plan %'");
  if (!count.ok() || !*count->step()) return 17;
  if (count->int64_at(0) != 20) {
    std::fprintf(stderr, "%lld of 20 child decisions in the file\n",
                 static_cast<long long>(count->int64_at(0)));
    return 18;
  }
  return 0;
}

// SQLite keeps its count of a file's locks per process, and a child opening a file its parent
// has open joins the parent's count without holding the locks. The parent closing its last
// connection must not take the child for gone and remove the log the child writes to.
TEST(ForkGate, AChildKeepsWritingAfterTheParentClosedItsStore) {
  TempDir dir;
  const std::string path = dir.file("closing.db");
  EXPECT_EQ(run_guarded([&] { return parent_closes_while_child_writes(path); }), 0);
}

}  // namespace
}  // namespace tarnwick::store

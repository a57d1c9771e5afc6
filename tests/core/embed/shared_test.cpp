/*
 * Tests the process-wide embedding client and its text cache against one fake OpenAI-style server
 * shared by the whole suite. Each test starts with the environment, the shared client state and
 * the server's log reset. It sets the endpoint and key through configure(), then embeds through
 * embed_text, the blocking memory wrappers or start_embed_text. It tells cache hits from real
 * sends by counting the requests the server logged. Timing, threads and fork() are used to check
 * that requests go out one at a time while cache hits and forked children never wait on them.
 */
#include "core/embed/shared.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/llm/client.hpp"
#include "core/memory/blocking.hpp"
#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::embed {
namespace {

using nlohmann::json;
using testing::wait_guarded;
using testing_support::FakeOpenAi;

class SharedEmbedTest : public ::testing::Test {
 protected:
  // One server lives for the whole suite, so its startup is paid once; each test's server_ is a
  // reference to it, which is why SetUp resets it rather than making a new one.
  static void SetUpTestSuite() { suite_server_ = std::make_unique<FakeOpenAi>(); }
  static void TearDownTestSuite() { suite_server_.reset(); }
  void SetUp() override {
    // Clearing settings and shared state first keeps a test from inheriting a client built from an
    // earlier test's environment, and resetting the server makes request_count start from zero.
    testing_support::clear_model_env();
    reset_shared_state_for_testing();
    server_.reset();
  }
  void TearDown() override {
    // Resetting again on the way out keeps a client configured here from reaching later suites.
    testing_support::clear_model_env();
    reset_shared_state_for_testing();
  }
  // Must run before the first embedding of a test: the shared client takes its settings once, as
  // the first test shows.
  void configure() {
    setenv("TARNWICK_LLM_API", server_.url().c_str(), 1);
    setenv("TARNWICK_LLM_KEY", "lk", 1);
  }
  size_t request_count() { return server_.requests().size(); }

  static inline std::unique_ptr<FakeOpenAi> suite_server_;
  // Bound when the fixture is constructed, so SetUpTestSuite must already have created the suite
  // server.
  FakeOpenAi& server_ = *suite_server_;
};

// Counts this process's threads as the entries of /proc/self/task other than "." and ".."; gives 0
// when the directory cannot be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Without settings the shared client stays null and an embedding is an empty optional, not an
// error; settings set afterwards still send nothing through the shared path, while a client built
// from config_from_env reaches the server.
TEST_F(SharedEmbedTest, WithoutSettingsNothingIsEmbeddedUntilRestart) {
  EXPECT_EQ(shared_client(), nullptr);
  auto r = embed_text("x");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // Settings that arrive later reach a fresh client but not the shared one.
  configure();
  r = memory::embed_query_blocking("x");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(request_count(), 0u);
  auto own = config_from_env();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(request_embedding(EmbedClient(*own), "x").ok());
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(SharedEmbedTest, SuccessesAreCachedAndFailuresAreNot) {
  configure();
  auto first = memory::embed_text_blocking("hello");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  // The fake server's default answer is the vector {5, 1, -0.5}.
  EXPECT_EQ(**first, (Vector{5.0f, 1.0f, -0.5f}));
  auto again = memory::embed_query_blocking("hello");
  ASSERT_TRUE(again.ok());
  // The query wrapper reads the same cache as embed_text_blocking, so the same text sends no
  // second request.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(request_count(), 1u);

  json reqs = server_.requests();
  EXPECT_EQ(reqs[0]["path"], "/embeddings");
  EXPECT_EQ(reqs[0]["body"], "{\"model\":\"text-embedding-3-small\",\"input\":\"hello\"}");

  // The scripted 500 answers one request only: the failed call makes 2, the retry reaches the
  // default answer and makes 3, so the failure was not cached.
  server_.script({{"status", 500}});
  auto failed = embed_text("world");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Embedding API returned status 500 Internal Server Error");
  auto retried = embed_text("world");
  ASSERT_TRUE(retried.ok());
  EXPECT_TRUE(retried->has_value());
  EXPECT_EQ(request_count(), 3u);

  // An empty vector is a result like any other.
  server_.script({{"embedding", json::array()}});
  // Request 4 returns an empty vector; the second "empty" is a hit holding that empty vector,
  // unlike the empty optional of an unconfigured client.
  ASSERT_TRUE(embed_text("empty").ok());
  auto cached_empty = embed_text("empty");
  ASSERT_TRUE(cached_empty.ok() && cached_empty->has_value());
  EXPECT_TRUE((*cached_empty)->empty());
  EXPECT_EQ(request_count(), 4u);
}

TEST_F(SharedEmbedTest, TheLeastRecentlyUsedTextIsEvictedPastTwoHundredFiftySix) {
  configure();
  for (int i = 0; i < 257; ++i) {
    // 257 distinct texts are one more than the cache holds, so "text 0", the least recently used,
    // is evicted.
    ASSERT_TRUE(embed_text("text " + std::to_string(i)).ok());
  }
  ASSERT_EQ(request_count(), 257u);
  // The newest text is still cached and costs nothing; "text 0" must be fetched again, making 258.
  ASSERT_TRUE(embed_text("text 256").ok());
  EXPECT_EQ(request_count(), 257u);
  ASSERT_TRUE(embed_text("text 0").ok());
  EXPECT_EQ(request_count(), 258u);
}

TEST_F(SharedEmbedTest, RequestsRunOneAtATimeWhileHitsDoNotWait) {
  configure();
  ASSERT_TRUE(embed_text("cached").ok());
  // From here every embedding request is answered with {1, 2} after 0.6 seconds.
  server_.set_default("/embeddings", {{"embedding", {1, 2}}, {"delay", 0.6}});

  const size_t threads_before = thread_count();
  std::thread a([] { EXPECT_TRUE(memory::embed_text_blocking("first").ok()); });
  std::thread b([] { EXPECT_TRUE(memory::embed_text_blocking("second").ok()); });
  // After 200 ms one thread's request is in flight and the other waits, yet the hit below must
  // return in under 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock::Timer timer;
  auto hit = embed_text("cached");
  EXPECT_LT(timer.elapsed_ms(), 300.0);
  ASSERT_TRUE(hit.ok() && hit->has_value());
  a.join();
  b.join();
  // The blocking wrappers leave no helper thread behind once they return.
  EXPECT_EQ(thread_count(), threads_before);

  json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Request 0 is "cached"; the threads' requests 1 and 2 never overlap, since the later one starts
  // only after the earlier one finished.
  EXPECT_GE(reqs[2]["started"].get<double>(), reqs[1]["finished"].get<double>());
}

TEST_F(SharedEmbedTest, AStartedEmbeddingIsSentAtOnceAndHoldsTheClientUntilFinished) {
  configure();
  ASSERT_TRUE(embed_text("warm").ok());  // the connection exists, so a request leaves at once
  server_.set_default("/embeddings", {{"embedding", {1, 2}}, {"delay", 0.2}});

  // The pending embedding holds the client from here; the poll below waits up to 400 × 5 ms = 2 s
  // for the server to log it, without calling finish().
  PendingEmbedding pending = start_embed_text("early");
  // The request reaches the server before anyone waits for it.
  for (int i = 0; i < 400 && request_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(request_count(), 2u);
  std::thread other([] { EXPECT_TRUE(embed_text("other").ok()); });
  // 400 ms is twice the 0.2 s answer time of "early", so a second request free to go would have
  // been logged by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(request_count(), 2u);  // the other embedding waits for this one
  // finish() hands back the result and lets the client go, so "other" sends next as request 3.
  auto early = pending.finish();
  ASSERT_TRUE(early.ok() && early->has_value()) << early.error().to_string();
  EXPECT_EQ(**early, (Vector{1.0f, 2.0f}));
  EXPECT_FALSE(pending.finish().ok());  // read once only
  other.join();
  json reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GE(reqs[2]["started"].get<double>(), reqs[1]["finished"].get<double>());

  // Cached like any other success; a hit needs no lock.
  ASSERT_TRUE(start_embed_text("early").finish().ok());
  // "early" is now a hit: starting and finishing it sent nothing.
  EXPECT_EQ(request_count(), 3u);

  // One dropped unfinished caches nothing and lets the client go; the next request succeeds
  // (and answers from the server, not from a cache).
  server_.set_default("/embeddings", {{"embedding", {3, 4}}});
  { PendingEmbedding dropped = start_embed_text("dropped"); }
  // A cached dropped request would read {3, 4} here; getting {5, 6} shows the next call went to
  // the server.
  server_.set_default("/embeddings", {{"embedding", {5, 6}}});
  auto again = embed_text("dropped");
  ASSERT_TRUE(again.ok() && again->has_value()) << again.error().to_string();
  EXPECT_EQ(**again, (Vector{5.0f, 6.0f}));
}

// True once the server holds a request it has not answered yet, for at most ten seconds.
bool request_in_flight(const FakeOpenAi& server) {
  // 2000 polls of 5 ms; a logged request whose "finished" is still null is one the server is
  // answering.
  for (int i = 0; i < 2000; ++i) {
    for (const auto& r : server.requests()) {
      if (r["finished"].is_null()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Each fork happens only while the waiter thread has a request open, so the child starts from a
// copy whose client is held by a thread that does not exist in it; exit 1 means the child's
// embedding failed, exit 2 that its chat failed.
TEST_F(SharedEmbedTest, AChildForkedWhileAnotherThreadWaitsOnTheEndpointEmbedsAndChats) {
  configure();
  // Every exchange stays open a while, so the fork lands while the thread holds the client.
  server_.set_default("/embeddings", {{"embedding", {1, 2}}, {"delay", 0.3}});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread waiter([&] {
    // The 100,000 cap ends the loop even if stop is never set.
    for (int i = 0; !stop.load() && i < 100'000; ++i) {
      if (!embed_text("parent " + std::to_string(i)).ok()) failures.fetch_add(1);
    }
  });
  std::vector<int> codes;
  for (int n = 0; n < 3; ++n) {
    // With no open request a fork would not test the held-client case, so the loop stops and the
    // codes fall short of three.
    if (!request_in_flight(server_)) break;
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it runs no atexit handlers or static destructors of the
    // copied parent, gtest included.
    if (pid == 0) {
      auto vector = embed_text("child " + std::to_string(n));
      if (!vector.ok() || !vector->has_value()) ::_exit(1);
      auto config = llm::config_from_env();
      if (!config || !llm::complete(*config, "system", "user", 8, 0.0f).ok()) ::_exit(2);
      ::_exit(0);
    }
    if (pid < 0) break;
    // Waits at most 20 seconds per child; the loop stops at the first nonzero code.
    codes.push_back(wait_guarded(pid, std::chrono::seconds(20)));
    if (codes.back() != 0) break;
  }
  stop.store(true);
  waiter.join();
  // Three zeros require every fork to land during an open request and every child to both embed
  // and chat.
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
  // The parent's own connections are untouched by the children.
  EXPECT_EQ(failures.load(), 0);
  auto after = embed_text("parent after");
  EXPECT_TRUE(after.ok() && after->has_value());
}

TEST_F(SharedEmbedTest, BlockOnReturnsTheRequestsOwnResult) {
  // block_on hands back the callable's own result: an error keeps its code, and a plain value
  // comes back unchanged.
  auto r = memory::block_on([]() -> Result<int> { return Error(ErrorCode::kTimeout, "late"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kTimeout);
  EXPECT_EQ(memory::block_on([] { return 7; }), 7);
}

}  // namespace
}  // namespace tarnwick::embed

#include "cli/mcp/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

namespace tarnwick::cli::mcp {
namespace {

// Tasks are wrapped by post(); a timer or a handler run on executor() is not, and must not take
// a thread, or the process, with it either.
TEST(BlockingPool, WhatAnyHandlerThrowsLeavesEveryThreadServing) {
  BlockingPool pool(2);
  pool.post([] { throw std::runtime_error("task failed"); });
  boost::asio::post(pool.executor(), [] { throw std::bad_alloc(); });
  auto timer = std::make_shared<boost::asio::steady_timer>(pool.executor());
  timer->expires_after(std::chrono::milliseconds(1));
  timer->async_wait([timer](const boost::system::error_code&) {
    throw std::runtime_error("timer handler failed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both threads at once: each task waits (for a bounded while) until the other has started.
  std::atomic<int> started{0};
  const auto together = [&] {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return started == 2;
  };
  std::promise<bool> first, second;
  pool.post([&] { first.set_value(together()); });
  pool.post([&] { second.set_value(together()); });
  EXPECT_TRUE(first.get_future().get());
  EXPECT_TRUE(second.get_future().get());
}

// A task may hold the pool's last owner (a session it serves, say): letting go of it there ends
// the pool without the thread joining itself, and what is queued still runs.
TEST(BlockingPool, TheLastOwnerLetGoInsideATaskEndsThePool) {
  for (size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    auto pool = std::make_shared<BlockingPool>(threads);
    BlockingPool& raw = *pool;
    // Shared with the tasks, which may still be inside set_value() when the waits below return.
    auto released = std::make_shared<std::promise<void>>();
    auto queued = std::make_shared<std::promise<void>>();
    std::promise<void> go;
    auto start = go.get_future().share();
    raw.post([start, owner = std::move(pool), released]() mutable {
      start.wait();
      owner.reset();
      released->set_value();
    });
    raw.post([start, queued] {
      start.wait();
      queued->set_value();
    });
    go.set_value();
    EXPECT_EQ(released->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(queued->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace tarnwick::cli::mcp

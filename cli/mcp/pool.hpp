// The bounded pool of threads on which MCP requests run, so a slow tool call never holds up the
// reading of further messages or the answers of other calls. post() is safe from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tarnwick::cli::mcp {

inline constexpr size_t kDefaultBlockingThreads = 16;

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = kDefaultBlockingThreads);
  // Finishes the queued work, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread. An exception escaping the task is logged and swallowed; so is
  // one escaping any other handler run on executor(), and the thread goes on.
  void post(std::function<void()> task);
  boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  size_t threads() const { return threads_; }

 private:
  void run();
  // Lets the threads finish the queued work and joins them.
  void stop_and_join();

  size_t threads_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace tarnwick::cli::mcp

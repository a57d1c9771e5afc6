// The bounded pool of threads on which MCP requests run, so a slow tool call never holds up the
// reading of further messages or the answers of other calls. post() is safe from any thread.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace tarnwick::cli::mcp {

inline constexpr size_t kDefaultBlockingThreads = 16;

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = kDefaultBlockingThreads);
  // Finishes the queued work, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread. An exception escaping the task is logged and swallowed.
  void post(std::function<void()> task);
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  size_t threads() const { return threads_; }

 private:
  size_t threads_;
  boost::asio::thread_pool pool_;
};

}  // namespace tarnwick::cli::mcp

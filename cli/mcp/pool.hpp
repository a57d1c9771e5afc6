// The bounded pool of threads on which MCP requests run, so a slow tool call never holds up the
// reading of further messages or the answers of other calls. post() is safe from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::cli::mcp {

inline constexpr size_t kDefaultBlockingThreads = 16;

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = kDefaultBlockingThreads);
  // Finishes the queued work, then joins the threads. Where the last owner lets go inside a task
  // (a session a task still holds, say), the threads are left to finish the queue on their own.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread. An exception escaping the task is logged and swallowed; so is
  // one escaping any other handler run on executor(), and the thread goes on.
  void post(std::function<void()> task);
  boost::asio::io_context::executor_type executor() { return state_->ioc.get_executor(); }
  size_t threads() const { return threads_; }

 private:
  // What the threads run on; each thread holds it, so it outlives the pool while any still runs.
  struct State {
    explicit State(int concurrency) : ioc(concurrency), work(ioc.get_executor()) {}
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };

  static void run(State& state);
  // Lets the threads finish the queued work and joins them, or detaches them when called on one.
  void stop_and_join();

  size_t threads_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace tarnwick::cli::mcp

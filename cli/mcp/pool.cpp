#include "cli/mcp/pool.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "core/util/log.hpp"

namespace tarnwick::cli::mcp {

BlockingPool::BlockingPool(size_t threads)
    : threads_(threads == 0 ? 1 : threads), pool_(threads_) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::post(std::function<void()> task) {
  boost::asio::post(pool_, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("tarnwick_cli::mcp", "blocking task failed", {{"error", e.what()}});
    } catch (...) {
      log::error("tarnwick_cli::mcp", "blocking task failed");
    }
  });
}

}  // namespace tarnwick::cli::mcp

#include "cli/mcp/pool.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "core/util/log.hpp"

namespace tarnwick::cli::mcp {
namespace {

constexpr std::string_view kPoolTarget = "tarnwick_cli::mcp";

// Logging allocates too: where memory ran out, the event is dropped rather than thrown on.
void log_task_failure(const char* what) noexcept {
  try {
    if (what == nullptr) {
      log::error(kPoolTarget, "blocking task failed");
    } else {
      log::error(kPoolTarget, "blocking task failed", {{"error", what}});
    }
  } catch (...) {
  }
}

}  // namespace

BlockingPool::BlockingPool(size_t threads)
    : threads_(threads == 0 ? 1 : threads),
      ioc_(static_cast<int>(threads_)),
      work_(ioc_.get_executor()) {
  try {
    workers_.reserve(threads_);
    for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { run(); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

BlockingPool::~BlockingPool() { stop_and_join(); }

void BlockingPool::stop_and_join() {
  work_.reset();
  for (auto& t : workers_) t.join();
}

void BlockingPool::run() {
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      log_task_failure(e.what());
    } catch (...) {
      log_task_failure(nullptr);
    }
  }
}

void BlockingPool::post(std::function<void()> task) {
  boost::asio::post(ioc_, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log_task_failure(e.what());
    } catch (...) {
      log_task_failure(nullptr);
    }
  });
}

}  // namespace tarnwick::cli::mcp

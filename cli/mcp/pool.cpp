#include "cli/mcp/pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "core/util/log.hpp"
#include "core/util/start_thread.hpp"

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
      state_(std::make_shared<State>(static_cast<int>(threads_))) {
  try {
    workers_.reserve(threads_);
    for (size_t i = 0; i < threads_; ++i) {
      workers_.push_back(util::start_thread([state = state_] { run(*state); }));
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
}

BlockingPool::~BlockingPool() { stop_and_join(); }

void BlockingPool::stop_and_join() {
  state_->work.reset();
  const auto self = std::this_thread::get_id();
  const bool inside = std::any_of(workers_.begin(), workers_.end(),
                                  [&](const std::thread& t) { return t.get_id() == self; });
  for (auto& t : workers_) {
    // Inside a task, no thread can be joined: the task running here is work the others wait
    // out too. Each holds its share of the state and ends once the queue is empty.
    if (inside) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void BlockingPool::run(State& state) {
  while (true) {
    try {
      state.ioc.run();
      return;
    } catch (const std::exception& e) {
      log_task_failure(e.what());
    } catch (...) {
      log_task_failure(nullptr);
    }
  }
}

void BlockingPool::post(std::function<void()> task) {
  boost::asio::post(state_->ioc, [task = std::move(task)] {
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

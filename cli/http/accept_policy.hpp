// What the listener does after an accept fails: whether the error ends the server, how long it
// waits before accepting again, and which failures of a run it logs. Held by the accept path,
// which has one accept outstanding at a time, so it needs no lock.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick::cli::http {

// Only an error that says the listening socket itself is broken ends the server.
bool accept_error_is_fatal(const boost::system::error_code& ec);
// Out of descriptors, kernel buffers, memory or epoll watches: accepting at once would fail again.
bool accept_error_is_shortage(const boost::system::error_code& ec);

struct AcceptRetry {
  std::chrono::milliseconds pause{0};  // before the next accept
  bool log = false;                    // this failure is to be logged
  uint64_t suppressed = 0;             // failures since the last logged one that were not
};

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPause{50};
  // Failures in a row retried at once before each further one waits kPause.
  static constexpr size_t kImmediateRetries = 8;
  // At most one log line in this long, however often accepting fails.
  static constexpr std::chrono::seconds kLogInterval{10};

  // A non-fatal failure at `now`.
  AcceptRetry failed(const boost::system::error_code& ec, Clock::time_point now);
  void succeeded() { in_a_row_ = 0; }

 private:
  size_t in_a_row_ = 0;
  std::optional<Clock::time_point> last_logged_;
  uint64_t suppressed_ = 0;
};

}  // namespace tarnwick::cli::http

#include "cli/http/accept_policy.hpp"

#include <cerrno>

namespace tarnwick::cli::http {

bool accept_error_is_fatal(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EFAULT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

bool accept_error_is_shortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENOSPC:
      return true;
    default:
      return false;
  }
}

AcceptRetry AcceptBackoff::failed(const boost::system::error_code& ec, Clock::time_point now) {
  AcceptRetry retry;
  ++in_a_row_;
  // A failure that a pending connection passes on (it was reset, refused or timed out) lets the
  // next one be taken at once; the same error over and over, or a shortage, must not spin.
  if (accept_error_is_shortage(ec) || in_a_row_ > kImmediateRetries) retry.pause = kPause;
  if (!last_logged_ || now - *last_logged_ >= kLogInterval) {
    retry.log = true;
    retry.suppressed = suppressed_;
    suppressed_ = 0;
    last_logged_ = now;
  } else {
    ++suppressed_;
  }
  return retry;
}

}  // namespace tarnwick::cli::http

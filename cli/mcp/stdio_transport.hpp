// Newline-delimited JSON-RPC over a pair of file descriptors (stdin/stdout for the stdio server).
// One reader thread does blocking reads; answers are written whole, one line each, under a write
// lock from whichever thread finished the request. start() once; the wait calls from one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/mcp/session.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::mcp {

struct StdioOptions {
  // A line longer than this is answered with -32600 and skipped.
  size_t max_message_bytes = 16 * 1024 * 1024;
};

class StdioTransport {
 public:
  // The descriptors stay owned by the caller and must outlive the transport.
  StdioTransport(int in_fd, int out_fd, std::shared_ptr<Session> session,
                 StdioOptions options = {});
  // Waits for the reader thread (so for the end of input) and the answers in flight.
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  void start();
  // Blocks until the client's initialize has been answered with success, or the input ended (or
  // failed) before that, which is an error naming the reason.
  [[nodiscard]] Status wait_initialized();
  // Blocks until the input has ended and every request read has been answered. An error when
  // reading or writing failed.
  [[nodiscard]] Status wait();

 private:
  void read_loop();
  void deliver(std::string_view line);
  void write_line(const std::string& text);
  void finish_input(std::optional<std::string> failure);

  int in_fd_;
  int out_fd_;
  std::shared_ptr<Session> session_;
  StdioOptions options_;
  std::thread reader_;

  std::mutex write_mu_;
  bool write_failed_ = false;  // guarded by write_mu_
  std::string write_error_;    // guarded by write_mu_

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool input_done_ = false;                // guarded by state_mu_
  bool initialized_ = false;               // guarded by state_mu_
  std::optional<std::string> read_error_;  // guarded by state_mu_
};

}  // namespace tarnwick::cli::mcp

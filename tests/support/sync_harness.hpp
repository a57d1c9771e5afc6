// A loopback HTTP host for the sync routes (tests and benchmarks only): Beast over blocking
// sockets, one thread per connection, bound to 127.0.0.1 on a free port. Counts the requests it
// serves. Started by the constructor, stopped (threads joined) by the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/server/sync/router.hpp"

namespace tarnwick::testing {

class SyncHarness {
 public:
  explicit SyncHarness(cli::server::sync::SyncServerConfig config);
  ~SyncHarness();
  SyncHarness(const SyncHarness&) = delete;
  SyncHarness& operator=(const SyncHarness&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;
  // Requests served, by "METHOD /path" (query cut off).
  std::map<std::string, int> requests() const;
  int request_count(const std::string& method_and_path) const;
  void reset_counts();

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  std::unique_ptr<Impl> impl_;
  cli::server::sync::Router router_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;  // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
  std::thread acceptor_;
};

}  // namespace tarnwick::testing

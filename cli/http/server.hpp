// The HTTP listener: one TCP acceptor served by a few I/O threads. Each connection reads one
// request at a time under size limits and timeouts, hands it to the router and writes the answer
// on its own strand; the router's header decisions come before any of the body is read. Handlers
// that do store, graph or model work post it to the blocking pool, so the I/O threads only parse,
// route and write. Accepting goes on after any error but one of the listening socket itself, and a
// failure inside one connection (an allocation too) ends that connection, never the server.
// bind() and run() from one thread; stop() from any.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/http/accept_policy.hpp"
#include "cli/http/router.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::http {

struct ServerLimits {
  uint32_t max_header_bytes = 8 * 1024;     // larger: 431
  std::chrono::seconds header_timeout{10};  // headers complete within this, else closed
  std::chrono::seconds idle_timeout{60};    // a keep-alive connection waiting this long
  // The body, once the headers are in, must be whole within body_grace plus one second for every
  // min_body_rate bytes that arrived, and never later than body_timeout; else 408 and close.
  std::chrono::seconds body_timeout{60};
  std::chrono::milliseconds body_grace{10'000};
  uint64_t min_body_rate = 4096;  // bytes per second; 0: body_timeout alone
  // Connections served in full. Past them, probe_headroom more may still ask for probe_paths
  // (answered, then closed) and get 503 for anything else; any further one gets 503 at once.
  size_t max_connections = 512;
  size_t probe_headroom = 16;
  std::vector<std::string> probe_paths{"/health", "/healthz"};
  size_t io_threads = 2;
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Tries every address `host` resolves to (a literal address is its own one candidate): a
  // socket with address reuse, bound, listening with a backlog of 128. The first that succeeds
  // wins. Error: "Failed to bind {host}:{port}: {last error}".
  [[nodiscard]] Status bind(const std::string& host, uint16_t port);
  // The bound port (useful when 0 was asked for).
  uint16_t port() const;
  // Serves until stop(); an error when the listening socket broke.
  [[nodiscard]] Status run();
  void stop();

 private:
  class Connection;
  struct Shared;
  void accept();
  void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // Accepts again after `pause`.
  void accept_later(std::chrono::milliseconds pause);
  // Runs one step of the accept path; should it throw, accepting resumes after a pause.
  template <class Step>
  void accept_step(Step&& step) noexcept;
  // Starts a connection, or refuses it when every slot is taken.
  void admit_connection(boost::asio::ip::tcp::socket socket);
  // Runs the I/O loop on the calling thread until it stops. An exception that escapes a handler
  // (from within Beast) is logged and the loop goes on; accepting is taken up again if it had
  // ended for want of memory.
  void run_io();

  std::shared_ptr<Shared> shared_;  // the router, the limits and the count of open connections
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // The accept path: one accept, or the timer before one, outstanding at a time, so its handlers
  // never run together and own the members below.
  boost::asio::steady_timer accept_timer_;
  AcceptBackoff backoff_;
  std::optional<std::string> fatal_;
  // Cleared when the accept path could not even schedule its next step; set again by whoever
  // takes it up.
  std::atomic<bool> accepting_{false};
};

}  // namespace tarnwick::cli::http

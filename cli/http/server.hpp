// The HTTP listener: one TCP acceptor served by a few I/O threads. Each connection reads one
// request at a time under size limits and timeouts, hands it to the router and writes the answer
// on its own strand; the router's header decisions come before any of the body is read. Handlers
// that do store, graph or model work post it to the blocking pool, so the I/O threads only parse,
// route and write. bind() and run() from one thread; stop() from any.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // Serves until stop(); an error when accepting failed for good.
  [[nodiscard]] Status run();
  void stop();

 private:
  class Connection;
  struct Shared;
  void accept();
  // Starts a connection, or refuses it when every slot is taken.
  void admit_connection(boost::asio::ip::tcp::socket socket);

  std::shared_ptr<Shared> shared_;  // the router, the limits and the count of open connections
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<std::string> fatal_;  // set on the accept path only
};

}  // namespace tarnwick::cli::http

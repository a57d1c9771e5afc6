// The HTTP listener: one TCP acceptor served by a few I/O threads. Each connection reads one
// request at a time under size limits and timeouts, hands it to the router and writes the answer
// on its own strand. Handlers that do store, graph or model work post it to the blocking pool, so
// the I/O threads only parse, route and write. bind() and run() from one thread; stop() from any.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/http/router.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::http {

struct ServerLimits {
  uint32_t max_header_bytes = 8 * 1024;     // larger: 431
  std::chrono::seconds header_timeout{10};  // headers complete within this, else closed
  std::chrono::seconds idle_timeout{60};    // a keep-alive connection waiting this long
  std::chrono::seconds body_timeout{60};    // the body, once the headers are in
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
  void accept();

  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<std::string> fatal_;  // set on the accept path only
};

}  // namespace tarnwick::cli::http

#include "cli/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <limits>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "cli/http/request_body.hpp"
#include "core/util/log.hpp"
#include "core/util/start_thread.hpp"

namespace tarnwick::cli::http {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view kTarget = "tarnwick_cli::http";
// What a refused connection may still send before it is closed, and for how long in all.
constexpr size_t kDrainBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTimeout{2};
constexpr std::string_view kBusyBody = "Service Unavailable: too many open connections";
constexpr std::string_view kSlowBody = "Request Timeout: the request body arrived too slowly";
using Clock = std::chrono::steady_clock;

Response busy_response() {
  Response res = text_response(503, kBusyBody);
  res.set(bhttp::field::retry_after, "1");
  return res;
}

// Logging allocates too; where memory ran out, an event that cannot be written is dropped rather
// than thrown out of the handler that reports it.
void log_failure(std::string_view message, const char* what) noexcept {
  try {
    log::error(kTarget, message, {{"error", what}});
  } catch (...) {
  }
}
}  // namespace

struct HttpServer::Shared {
  Shared(std::shared_ptr<const Router> r, ServerLimits l)
      : router(std::move(r)), limits(std::move(l)) {}
  const std::shared_ptr<const Router> router;
  const ServerLimits limits;
  std::atomic<size_t> open{0};  // connections started and not yet destroyed
  std::atomic<bool> full_reported{false};
};

class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `probes_only`: past the connection cap, where only the probe paths are served.
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared, bool probes_only)
      : stream_(std::move(socket)),
        body_timer_(stream_.get_executor()),
        shared_(std::move(shared)),
        router_(*shared_->router),
        limits_(shared_->limits),
        probes_only_(probes_only) {}
  ~Connection() {
    if (shared_->open.fetch_sub(1) <= limits_.max_connections) shared_->full_reported = false;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    step([&] { read_header(); });
  }

 private:
  // Every handler of the connection runs its work through here: whatever the work throws (an
  // allocation that failed, most likely) ends this connection and nothing else.
  template <class Work>
  void step(Work&& work) noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }

  void fail(const char* what) noexcept {
    log_failure("connection failed", what);
    try {
      close();
    } catch (...) {
    }
  }

  // Waits for the first byte of the next request on a kept-alive connection.
  void wait_for_next() {
    if (buffer_.size() > 0) {
      read_header();
      return;
    }
    stream_.expires_after(limits_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->step([&] {
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->read_header();
                              });
                            });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(limits_.max_header_bytes);
    // The route's own limit is applied once the path is known; until then none, or the parser
    // would refuse a large Content-Length of a route that allows it.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    stream_.expires_after(limits_.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->step([&] { self->on_header(ec); });
                             });
  }

  // Everything refused here is refused from the headers: past the connection cap, by a route's
  // guard or a mount's decision, or for a Content-Length above the route's limit.
  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return refuse(413, "Payload Too Large");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return close();
    }
    if (ec) return refuse(400, "Bad Request");
    const auto& header = parser_->get();
    std::string_view target(header.target().data(), header.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (probes_only_ && !is_probe(path)) return refuse(busy_response());
    admission_ = router_.admit(header.base());
    if (admission_ && admission_->reply) {
      Response reply = std::move(*admission_->reply);
      admission_.reset();
      return answer_unread(std::move(reply));
    }
    const uint64_t limit = admission_ ? admission_->body_limit : router_.body_limit(path);
    if (auto length = parser_->content_length(); length && *length > limit) {
      return refuse_body(true, "");
    }
    parser_->body_limit(limit);
    read_body();
  }

  bool is_probe(std::string_view path) const {
    const auto& probes = limits_.probe_paths;
    return std::find(probes.begin(), probes.end(), path) != probes.end();
  }

  // The body arrives under body_timer_ rather than the stream's own timeout, which would close
  // the socket before the 408 could be written.
  void read_body() {
    stream_.expires_never();
    body_start_ = Clock::now();
    body_received_ = 0;
    body_timed_out_ = false;
    read_body_some();
  }

  // When the body must be whole, given how much of it arrived.
  Clock::time_point body_deadline() const {
    auto deadline = body_start_ + limits_.body_timeout;
    if (const uint64_t rate = limits_.min_body_rate; rate > 0) {
      // A second per `rate` bytes, in milliseconds, split so that no product can overflow.
      const auto earned = std::chrono::milliseconds(body_received_ / rate * 1000 +
                                                    body_received_ % rate * 1000 / rate);
      deadline = std::min(deadline, body_start_ + limits_.body_grace + earned);
    }
    return deadline;
  }

  void read_body_some() {
    if (parser_->is_done()) return on_body({});
    body_timer_.expires_at(body_deadline());
    body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A wait that was cancelled, or one that expired just as more of the body came in and
      // moved the deadline, leaves the read alone.
      if (ec || self->body_timer_.expiry() > Clock::now()) return;
      self->body_timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             self->step([&] {
                               if (self->body_timed_out_) return self->refuse_slow_body();
                               if (ec) return self->on_body(ec);
                               self->body_received_ += n;
                               self->read_body_some();
                             });
                           });
  }

  void on_body(beast::error_code ec) {
    body_timer_.cancel();
    if (ec == net::error::no_memory) return refuse_no_memory();
    if (ec == bhttp::error::body_limit) return refuse_body(true, "");
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuse_body(false, ec.message());
    auto message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive() && !probes_only_;
    head_ = message.method() == bhttp::verb::head;
    auto self = shared_from_this();
    // Called once, from any thread. An answer that cannot even be queued is dropped; the
    // connection then closes as the last of its holders lets it go.
    Respond respond = [self](Response res) {
      try {
        net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
          self->step([&] { self->write(std::move(res)); });
        });
      } catch (const std::exception& e) {
        log_failure("answer dropped", e.what());
      }
    };
    std::optional<Admission> admission = std::exchange(admission_, std::nullopt);
    try {
      auto request =
          std::make_shared<Request>(std::move(message.base()), std::move(message.body()));
      if (admission) {
        admission->serve(std::move(request), respond);
      } else {
        router_.dispatch(std::move(request), respond);
      }
    } catch (const std::bad_alloc&) {
      respond(no_memory_response());
    } catch (const std::exception& e) {
      log_failure("request handler failed", e.what());
      respond(text_response(500, "internal error"));
    }
  }

  // Answers a request that could not be read whole, then closes.
  void refuse(unsigned status, std::string_view body) { refuse(text_response(status, body)); }
  void refuse(Response res) {
    keep_alive_ = false;
    head_ = false;
    draining_ = true;
    write(std::move(res));
  }

  void refuse_slow_body() {
    admission_.reset();
    refuse(408, kSlowBody);
  }

  // A body the process had no memory for; what was read of it is let go before the answer.
  void refuse_no_memory() {
    admission_.reset();
    parser_.reset();
    refuse(no_memory_response());
  }

  // A body past its route's limit (`too_large`) or one that could not be read: the admitting
  // mount's own answer when there is one.
  void refuse_body(bool too_large, const std::string& reason) {
    std::optional<Admission> admission = std::exchange(admission_, std::nullopt);
    if (!admission) {
      return too_large ? refuse(413, "Payload Too Large") : refuse(400, "Bad Request");
    }
    refuse(too_large ? admission->too_large() : admission->unreadable(reason));
  }

  // An answer decided from the headers alone. Without a body to skip the connection stays open;
  // otherwise the unread body is drained and the connection closed.
  void answer_unread(Response res) {
    const auto& header = parser_->get();
    head_ = header.method() == bhttp::verb::head;
    keep_alive_ = header.keep_alive() && parser_->is_done() && !probes_only_;
    draining_ = !parser_->is_done();
    parser_.reset();
    stream_.expires_never();
    write(std::move(res));
  }

  // After a refusal the client may still be sending; reading (and dropping) what arrives for a
  // short while lets it read the answer before the socket closes, instead of a reset. The while
  // is one deadline for the whole drain, so a trickle cannot stretch it.
  void drain(size_t budget) {
    if (budget == 0) return close();
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this(), budget](beast::error_code ec, size_t n) {
                              self->step([&] {
                                if (ec) return self->close();
                                self->drain(budget > n ? budget - n : 0);
                              });
                            });
  }

  void write(Response res) {
    res.keep_alive(keep_alive_);
    if (head_) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    auto owned = std::make_shared<Response>(std::move(res));
    stream_.expires_after(limits_.idle_timeout);
    bhttp::async_write(stream_, *owned,
                       [self = shared_from_this(), owned](beast::error_code ec, size_t) {
                         self->step([&] {
                           if (!ec && self->draining_) {
                             beast::error_code ignored;
                             self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                             self->stream_.expires_after(kDrainTimeout);
                             return self->drain(kDrainBytes);
                           }
                           if (ec || !self->keep_alive_) return self->close();
                           self->wait_for_next();
                         });
                       });
  }

  void close() {
    beast::error_code ignored;
    body_timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  net::steady_timer body_timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<RequestBody>> parser_;
  const std::shared_ptr<Shared> shared_;
  const Router& router_;        // shared_'s
  const ServerLimits& limits_;  // shared_'s
  const bool probes_only_;
  std::optional<Admission> admission_;  // of the request being read
  // Of the request being answered; touched on the strand only.
  bool keep_alive_ = false;
  bool head_ = false;
  bool draining_ = false;
  // Of the body being read.
  Clock::time_point body_start_;
  uint64_t body_received_ = 0;
  bool body_timed_out_ = false;
  std::array<char, 16 * 1024> scratch_{};
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerLimits limits)
    : shared_(std::make_shared<Shared>(std::move(router), std::move(limits))),
      ioc_(static_cast<int>(std::max<size_t>(shared_->limits.io_threads, 1))),
      acceptor_(ioc_),
      accept_timer_(ioc_) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::bind(const std::string& host, uint16_t port) {
  std::vector<tcp::endpoint> candidates;
  std::string last_error = "could not resolve to any address";
  beast::error_code ec;
  // "[::1]" names the same address as "::1".
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  const auto literal = net::ip::make_address(bare, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(bare, std::to_string(port), ec);
    if (ec) {
      last_error = ec.message();
    } else {
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(ioc_);
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(net::socket_base::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(128, ec)) {
      last_error = ec.message();
      continue;
    }
    acceptor_ = std::move(acceptor);
    return ok_status();
  }
  return Error(ErrorCode::kIo, fmt::format("Failed to bind {}:{}: {}", host, port, last_error));
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

template <class Step>
void HttpServer::accept_step(Step&& step) noexcept {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    log_failure("accepting failed", e.what());
  } catch (...) {
    log_failure("accepting failed", "unknown exception");
  }
  // A step throws only before it has anything outstanding: accept again after a pause or, should
  // even that fail, once run_io() next catches.
  try {
    accept_later(AcceptBackoff::kPause);
  } catch (...) {
    accepting_ = false;
  }
}

void HttpServer::accept() {
  try {
    acceptor_.async_accept(net::make_strand(ioc_),
                           [this](beast::error_code ec, tcp::socket socket) {
                             accept_step([&] { on_accept(ec, std::move(socket)); });
                           });
  } catch (const std::exception&) {
    accept_later(AcceptBackoff::kPause);
  }
}

void HttpServer::accept_later(std::chrono::milliseconds pause) {
  accept_timer_.expires_after(pause);
  accept_timer_.async_wait([this](beast::error_code ec) {
    accept_step([&] {
      if (ec || !acceptor_.is_open()) return;
      accept();
    });
  });
}

void HttpServer::on_accept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (!ec) {
    backoff_.succeeded();
    try {
      admit_connection(std::move(socket));
    } catch (const std::exception& e) {
      log_failure("connection dropped", e.what());
    }
    return accept();
  }
  if (accept_error_is_fatal(ec)) {
    fatal_ = ec.message();
    ioc_.stop();
    return;
  }
  // One connection's error, or a shortage that passes: the open connections keep being served.
  const AcceptRetry retry = backoff_.failed(ec, Clock::now());
  if (retry.log) {
    try {
      if (retry.suppressed > 0) {
        log::warn(kTarget, "accept failed",
                  {{"error", ec.message()}, {"suppressed", retry.suppressed}});
      } else {
        log::warn(kTarget, "accept failed", {{"error", ec.message()}});
      }
    } catch (...) {
    }
  }
  if (retry.pause.count() > 0) return accept_later(retry.pause);
  accept();
}

void HttpServer::admit_connection(tcp::socket socket) {
  const ServerLimits& limits = shared_->limits;
  beast::error_code ignored;
  const size_t open = shared_->open.fetch_add(1) + 1;  // this one included
  if (open > limits.max_connections && !shared_->full_reported.exchange(true)) {
    log::warn(kTarget, "connection limit reached; further connections get 503",
              {{"max_connections", limits.max_connections}});
  }
  if (open > limits.max_connections + limits.probe_headroom) {
    shared_->open.fetch_sub(1);
    // Past the headroom too: the answer is written at once, without reading the request, as
    // far as the socket takes it without waiting.
    static const std::string kBusy = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nRetry-After: 1\r\n"
        "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        kTextPlain, kBusyBody.size(), kBusyBody);
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(kBusy), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> connection;
  try {
    connection =
        std::make_shared<Connection>(std::move(socket), shared_, open > limits.max_connections);
  } catch (...) {
    shared_->open.fetch_sub(1);  // a connection that was never made gives its slot back
    throw;
  }
  connection->start();
}

void HttpServer::run_io() {
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      log_failure("I/O handler failed", e.what());
    } catch (...) {
      log_failure("I/O handler failed", "unknown exception");
    }
    if (!accepting_.exchange(true)) {
      try {
        net::post(ioc_, [this] {
          accept_step([&] {
            if (acceptor_.is_open()) accept();
          });
        });
      } catch (...) {
        accepting_ = false;
      }
    }
  }
}

Status HttpServer::run() {
  accepting_ = true;
  accept_step([&] { accept(); });
  std::vector<std::thread> threads;
  const size_t extra = std::max<size_t>(shared_->limits.io_threads, 1) - 1;
  threads.reserve(extra);
  for (size_t i = 0; i < extra; ++i) threads.push_back(util::start_thread([this] { run_io(); }));
  run_io();
  for (auto& t : threads) t.join();
  if (fatal_) return Error(ErrorCode::kIo, "HTTP server error: " + *fatal_);
  return ok_status();
}

void HttpServer::stop() {
  net::post(ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  ioc_.stop();
}

}  // namespace tarnwick::cli::http

#include "tests/support/sync_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using cli::server::sync::Response;

// Even a keep-alive client gets its connection closed after this many requests.
constexpr int kMaxRequestsPerConnection = 10000;

}  // namespace

struct SyncHarness::Impl {
  int listen_fd = -1;
};

SyncHarness::SyncHarness(cli::server::sync::SyncServerConfig config)
    : impl_(std::make_unique<Impl>()), router_(std::move(config)) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back the one chosen.
  addr.sin_port = 0;
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0) {
    throw std::runtime_error("sync harness: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SyncHarness::~SyncHarness() {
  // Set before closing the socket so the failing accept4 makes accept_loop return instead of
  // retrying.
  stopping_ = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes threads blocked in recv. Threads are joined outside the lock because serve
    // takes mu_ before it ends, so joining under it would deadlock.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string SyncHarness::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::map<std::string, int> SyncHarness::requests() const {
  std::lock_guard lock(mu_);
  return counts_;
}

int SyncHarness::request_count(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void SyncHarness::reset_counts() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

void SyncHarness::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Bounds how long an idle connection keeps its thread blocked.
    timeval tv{35, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void SyncHarness::serve(int fd) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequestsPerConnection && !ec; ++i) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    // No limit while reading the header; the route's limit is applied once the router has decided.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(sock, buffer, parser, ec);
    if (ec) break;
    const auto& header = parser.get().base();
    {
      const std::string target(header.target());
      std::lock_guard lock(mu_);
      // "GET /a?x=1" is counted as "GET /a".
      ++counts_[std::string(header.method_string()) + " " + target.substr(0, target.find('?'))];
    }
    bool keep = parser.get().keep_alive();
    Response res;
    auto decision = router_.on_header(header);
    if (!decision.matched) {
      // 11 is HTTP/1.1.
      res = Response{bhttp::status::not_found, 11};
      res.prepare_payload();
    } else if (decision.reply) {
      res = std::move(*decision.reply);
      // A reply made from the header alone may leave a body unread, and that body would be parsed
      // as the next request, so the connection stays open only when the parser is done.
      keep = keep && parser.is_done();
    } else {
      parser.body_limit(decision.body_limit);
      bhttp::read(sock, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        res = cli::server::sync::Router::body_too_large(decision.route);
        keep = false;
      } else if (ec) {
        res = cli::server::sync::Router::body_unreadable(ec.message());
        keep = false;
      } else {
        res = router_.on_body(decision.route, parser.get().base(),
                              std::move(parser.get().body()));
      }
      ec = {};
    }
    res.keep_alive(keep);
    bhttp::write(sock, res, ec);
    if (!keep) break;
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  std::lock_guard lock(mu_);
  // Removed before close, so the destructor never shuts down a descriptor number the kernel has
  // already reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  sock.close(ec);
}

}  // namespace tarnwick::testing

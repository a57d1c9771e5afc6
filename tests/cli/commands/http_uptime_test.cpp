// A program of its own: the process-wide metrics registry must not have been used by anything
// else in it when the test starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "cli/commands/misc/http.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/clock.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// A listening socket on a free loopback port, closed at the end of the scope.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

TEST(HttpUptime, CountsFromTheRegistrysFirstUseNotFromServerStart) {
  testing::EnvGuard env;
  env.clear_settings();
  store::testing::TempDir dir;
  env.set("TARNWICK_SYNC_ROOT", dir.file("sync"));
  clock::ScopedFakeClock clock(1'700'000'000);
  // The server sets everything up and then fails to bind; it must not have started the uptime.
  TakenPort taken;
  ASSERT_TRUE(taken.ok());
  auto store = store::open_in_memory();
  ASSERT_TRUE(store.ok());
  std::ostringstream err;
  EXPECT_FALSE(serve_http("127.0.0.1", taken.port(), *store, std::nullopt, nullptr, err).ok());
  clock.advance(3600);
  EXPECT_EQ(observability::metrics_registry().snapshot().start_time, 1'700'003'600);
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

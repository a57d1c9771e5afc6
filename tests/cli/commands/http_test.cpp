#include "cli/commands/misc/http.hpp"

#include <gtest/gtest.h>

#include "cli/server/memory_server.hpp"
#include "core/memory/memory.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

TEST(HttpOptions, PortAndHost) {
  struct Case {
    Args args;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", 9938},
      {{"--port"}, "127.0.0.1", 9938},
      {{"--port", "abc"}, "127.0.0.1", 9938},
      {{"--port", "70000"}, "127.0.0.1", 9938},
      {{"--port", "+8080"}, "127.0.0.1", 8080},
      {{"--port", "-1"}, "127.0.0.1", 9938},
      {{"--port", "+"}, "127.0.0.1", 9938},
      {{"--port", "1", "--port", "x"}, "127.0.0.1", 1},
      {{"--host", "0.0.0.0", "stray", "--port", "65535"}, "0.0.0.0", 65535},
      {{"--host", ""}, "", 9938},
      {{"--host", "--port", "5"}, "--port", 9938},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto opts = parse_http_options(c.args);
    EXPECT_EQ(opts.host, c.host);
    EXPECT_EQ(opts.port, c.port);
  }
}

TEST(AuthNotice, LoopbackExposedAndTokens) {
  const std::string note =
      "NOTE: /metrics and /debug/* are unauthenticated (loopback bind); set "
      "TARNWICK_HTTP_AUTH_TOKEN to lock them down\n";
  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]"}) {
    EXPECT_EQ(auth_notice(host, std::nullopt), note) << host;
  }
  for (const char* host : {"0.0.0.0", "LOCALHOST", "192.0.2.1"}) {
    EXPECT_EQ(auth_notice(host, std::nullopt),
              std::string("WARNING: /metrics and /debug/* are unauthenticated and the server is "
                          "bound on ") +
                  host +
                  " — set TARNWICK_HTTP_AUTH_TOKEN or bind --host 127.0.0.1 before exposing "
                  "this port\n")
        << host;
  }
  const std::string auth =
      "Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' "
      "(TARNWICK_HTTP_AUTH_TOKEN)\n";
  EXPECT_EQ(auth_notice("0.0.0.0", std::string("0123456789abcdef")), auth);
  EXPECT_EQ(auth_notice("127.0.0.1", std::string("abc")),
            auth +
                "WARNING: bearer token is shorter than 16 chars — brute-forceable; use a "
                "longer one\n");
}

TEST(SingleStoreFactory, EveryCallHasItsOwnMemoryOverTheSharedStore) {
  auto store = store::open_in_memory();
  ASSERT_TRUE(store.ok());
  const auto factory = make_http_session_server(*store);
  auto a = std::dynamic_pointer_cast<server::MemoryServer>(factory());
  auto b = std::dynamic_pointer_cast<server::MemoryServer>(factory());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->memory().get(), b->memory().get());
  EXPECT_EQ(a->memory()->store.pool.get(), b->memory()->store.pool.get());
  EXPECT_EQ(a->label(), "mcp-http");
  EXPECT_EQ(a->memory()->server_label, "mcp-http");
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc

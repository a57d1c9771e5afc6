/*
 * Tests the Host and Origin check. allowed_hosts builds the list of acceptable names from four
 * loopback-style defaults plus the comma-separated extras of a setting, trimmed and with empty
 * pieces dropped. check_host_and_origin takes a request and that list and returns no value to let
 * the request through, or a refusal response whose status and body the table fixes.
 */
#include "cli/http/host_check.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli::http {
namespace {

TEST(AllowedHosts, DefaultsThenTheSettingsPieces) {
  EXPECT_EQ(allowed_hosts(std::nullopt),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "host.docker.internal"}));
  // " a.example ,, b.example ," splits into five pieces; trimming and dropping the empty ones
  // leaves two, which are appended after the four defaults, hence begin() + 4.
  const auto hosts = allowed_hosts(std::string(" a.example ,, b.example ,"));
  EXPECT_EQ(std::vector<std::string>(hosts.begin() + 4, hosts.end()),
            (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(HostAndOrigin, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string target;
    unsigned status;  // 0: passes
    const char* body;
  };
  const Case cases[] = {
      {"loopback with port", "127.0.0.1:9938", std::nullopt, "/mcp", 0, ""},
      {"case ignored", "LocalHost:1", std::nullopt, "/mcp", 0, ""},
      {"bracketed IPv6", "[::1]:9938", std::nullopt, "/mcp", 0, ""},
      {"extra host", "a.example", std::nullopt, "/mcp", 0, ""},
      {"foreign host", "evil.example", std::nullopt, "/mcp", 403,
       "Forbidden: Host header is not allowed"},
      {"suffix trick", "localhost.evil.example", std::nullopt, "/mcp", 403, ""},
      {"no host", std::nullopt, std::nullopt, "/mcp", 400, "Bad Request: missing Host header"},
      {"empty host", "", std::nullopt, "/mcp", 400, ""},
      {"authority from an absolute target", std::nullopt, std::nullopt, "http://localhost:9938/mcp",
       0, ""},
      {"allowed origin, port ignored", "localhost", "http://localhost:5173", "/mcp", 0, ""},
      {"foreign origin", "localhost", "https://evil.example", "/mcp", 403,
       "Forbidden: Origin header is not allowed"},
      {"null origin", "localhost", "null", "/mcp", 403, ""},
      {"origin without scheme", "localhost", "localhost", "/mcp", 403, ""},
  };
  // Adds "a.example" as the only extra, which the "extra host" case relies on.
  const auto allowed = allowed_hosts(std::string("a.example"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{bhttp::verb::post, c.target, 11};
    if (c.host) req.set(bhttp::field::host, *c.host);
    if (c.origin) req.set(bhttp::field::origin, *c.origin);
    const auto refusal = check_host_and_origin(req, allowed);
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->result_int(), c.status);
    // An empty body in the table means that only the status is checked for that case.
    if (*c.body) {
      EXPECT_EQ(refusal->body(), c.body);
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli::http

/*
 * Tests the multi-tenant helpers: database file naming, pool capacity parsing and where the
 * tenants folder sits. It also tests the TenantPool that keeps a bounded, least-recently-used set
 * of per-tenant memories. TenantServer mounts /mcp with the tenant middleware and guard over a
 * tokens file. answer_while_holding sends only headers and keeps the socket open, so any answer
 * must come before any body byte.
 */
#include "cli/http/tenant_pool.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/http/router.hpp"
#include "cli/http/server.hpp"
#include "core/memory/memory.hpp"
#include "tests/cli/env_guard.hpp"

namespace tarnwick::cli::tenant {
namespace {

namespace fs = std::filesystem;

// Names keep a sanitised id and add a hash of the id, so distinct ids never share a file.
TEST(TenantDbName, SanitisesAndHashes) {
  struct Case {
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"a", "a.af63dc4c8601ec8c.db"},
      {"acme", "acme.724d383f4f6de0f.db"},
      {"a b", "a_b.e63f991904833892.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(tenant_db_name(c.id), c.name);
  }
  // "a b" and "a_b" sanitise to the same prefix; only the hash part keeps them apart.
  EXPECT_NE(tenant_db_name("a b"), tenant_db_name("a_b"));
  // Each two-byte é becomes a single underscore, so the prefix is "_t_.".
  EXPECT_EQ(tenant_db_name("\xc3\xa9t\xc3\xa9").substr(0, 4), "_t_.");
  // Dots and slashes become underscores, so "../" cannot climb out of the folder; case and dashes
  // are kept.
  EXPECT_EQ(tenant_db_name("../Team-7").substr(0, 10), "___Team-7.");
}

TEST(PoolCapacity, Table) {
  struct Case {
    std::optional<std::string> value;
    size_t capacity;
  };
  // Unset, empty, negative, non-numeric and overflowing values all give the default 64;
  // surrounding spaces and a leading + are accepted, and 0 is raised to 1.
  const Case cases[] = {{std::nullopt, 64}, {"", 64},   {"  8 ", 8}, {"+3", 3},
                        {"0", 1},           {"-1", 64}, {"x", 64},   {"99999999999999999999", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(pool_capacity(c.value), c.capacity);
  }
}

TEST(TenantsFolder, BesideTheSource) {
  // The folder sits beside the tokens source, so a bare file name yields the relative path
  // "tenants".
  EXPECT_EQ(tenants_folder("tokens.json"), fs::path("tenants"));
  EXPECT_EQ(tenants_folder("/etc/tw/tokens"), fs::path("/etc/tw/tenants"));
}

class PoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw-pool-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PoolDir, EvictsTheLeastRecentlyUsed) {
  TenantPool pool(root_ / "tenants", 2);
  // With capacity 2, A is touched again after B, so acquiring C evicts B as the least recently
  // used.
  for (const char* t : {"A", "B", "A", "C"}) ASSERT_TRUE(pool.acquire(t).ok()) << t;
  EXPECT_EQ(pool.tenants(), (std::vector<std::string>{"A", "C"}));
  // An evicted tenant comes back over the same file.
  auto again = pool.acquire("B");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pool.tenants(), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(fs::exists(root_ / "tenants" / tenant_db_name("B")));
}

TEST_F(PoolDir, SameTenantSharesOneMemoryAndFailuresLeaveThePoolAlone) {
  TenantPool pool(root_ / "tenants", 1);
  auto a1 = pool.acquire("a");
  auto a2 = pool.acquire("a");
  ASSERT_TRUE(a1.ok() && a2.ok());
  // Both acquisitions return the same memory object for one tenant.
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_EQ((*a1)->server_label, "mcp-http");

  // A directory in place of the database file makes opening fail; with capacity 1, the failure
  // must not evict "a".
  fs::create_directories(root_ / "tenants" / tenant_db_name("broken"));
  const auto broken = pool.acquire("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(pool.tenants(), std::vector<std::string>{"a"});

  // root_/file is created as a plain file, so the tenants folder below it cannot be made and
  // acquire reports an error.
  TenantPool blocked(root_ / "file" / "tenants", 4);
  std::ofstream(root_ / "file") << "x";
  const auto no_folder = blocked.acquire("a");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_FALSE(no_folder.error().to_string().empty());
}

// Sends `request` and keeps the connection open, as a client still about to send its body would;
// returns what arrived before the server closed or `wait` passed.
std::string answer_while_holding(uint16_t port, const std::string& request,
                                 std::chrono::seconds wait) {
  // Reads until the server closes, an error occurs or the SO_RCVTIMEO wait passes; a failed
  // connect returns an empty string.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// /mcp of multi-tenant mode, with the token "good" for tenant "acme" in the tokens file.
class TenantServer : public PoolDir {
 protected:
  void SetUp() override {
    env_.clear_settings();
    PoolDir::SetUp();
    fs::create_directories(root_ / "auth");
    tokens_ = (root_ / "auth" / "tokens.json").string();
    // Maps the token "good" to tenant "acme".
    std::ofstream(tokens_) << R"({"good":"acme"})";
    std::ostringstream warnings;
    auto registry = load_token_source(tokens_, warnings);
    auto tenants = std::make_shared<TenantPool>(tenants_folder(tokens_), 4);
    // One pool thread and capacity 4 for tenants.
    auto pool = std::make_shared<mcp::BlockingPool>(1);
    auto router = std::make_shared<http::Router>();
    router->add_any("/mcp", tenant_middleware(registry, tenants, pool), tenant_guard(registry));
    server_ = std::make_unique<http::HttpServer>(router);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0).ok());
    runner_ = std::thread([this] { (void)server_->run(); });
  }
  void TearDown() override {
    // joinable() guards the case where a failed ASSERT in SetUp returned before the runner
    // started.
    if (runner_.joinable()) {
      server_->stop();
      runner_.join();
    }
    PoolDir::TearDown();
  }
  testing::EnvGuard env_;
  std::string tokens_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread runner_;
};

// Nothing of the announced body is sent and the connection stays open: an answer can only come
// from the headers.
TEST_F(TenantServer, TokensAreLookedUpFromTheHeadersBeforeAnyBodyByte) {
  // The socket waits up to 5 s but the answer must come within 3 s, so the server cannot be
  // waiting for the announced body.
  const auto post = [this](const std::string& headers, uint64_t length) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = answer_while_holding(
        server_->port(),
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
            "Content-Length: " + std::to_string(length) + "\r\n\r\n",
        std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    return answer;
  };
  struct Case {
    const char* name;
    std::string headers;
    uint64_t announced;
    std::string status_line;
  };
  // An unknown or missing token gets 401 even at 5 MiB, while a known token at 5 MiB gets 413, so
  // the token is checked before the size.
  const Case cases[] = {
      {"no token, 3 MiB", "", 3 * 1024 * 1024, "HTTP/1.1 401 "},
      {"unknown token, 3 MiB", "Authorization: Bearer nope\r\n", 3 * 1024 * 1024,
       "HTTP/1.1 401 "},
      {"unknown token, 5 MiB", "Authorization: Bearer nope\r\n", 5 * 1024 * 1024,
       "HTTP/1.1 401 "},
      {"known token, 5 MiB", "Authorization: Bearer good\r\n", 5 * 1024 * 1024,
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = post(c.headers, c.announced);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    if (c.status_line == "HTTP/1.1 401 ") {
      EXPECT_NE(answer.find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nunauthorized: missing or unknown bearer token"))
          << answer;
    }
  }
  // No request reached a tenant, so the tenants folder was never created.
  EXPECT_FALSE(fs::exists(tenants_folder(tokens_)));

  // The source is re-read at the headers too: a token added later is admitted, a removed one
  // refused.
  std::ofstream(tokens_, std::ios::trunc) << R"({"later":"acme"})";
  // Moves the modification time 5 s ahead so the rewrite is seen as a change even if it landed
  // within the same timestamp.
  fs::last_write_time(tokens_, fs::last_write_time(tokens_) + std::chrono::seconds(5));
  EXPECT_EQ(post("Authorization: Bearer later\r\n", 5 * 1024 * 1024).rfind("HTTP/1.1 413 ", 0),
            0u);
  EXPECT_EQ(post("Authorization: Bearer good\r\n", 5 * 1024 * 1024).rfind("HTTP/1.1 401 ", 0),
            0u);
}

}  // namespace
}  // namespace tarnwick::cli::tenant

/*
 * Tests the sync routes mounted into an HTTP router on a real loopback server: uploads and HEAD
 * answers, body limits and header refusals, compare-and-set ref writes, waiting on a held ref lock
 * without tying up the shared pool, and keeping a connection after refusals made at the headers.
 * SetUp builds a fresh server over a per-test temp root, and each test sends raw HTTP through
 * raw_exchange. Tests then check status lines, headers and the files written under root/sync.
 * HeldRefLockTest changes the ref lock wait before calling the shared SetUp, because
 * mount_sync_routes takes the wait when the routes are mounted.
 */
#include "cli/http/sync_mount.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "cli/commands/git/files.hpp"
#include "cli/http/server.hpp"
#include "cli/server/sync/router.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/raw_http.hpp"

namespace tarnwick::cli::http {
namespace {

namespace fs = std::filesystem;
using testing::raw_exchange;
using testing::raw_request;

// kToken is handed to mount_sync_routes as the fallback token, and kAuth is the header line that
// authorised requests append; kHash is 64 hex digits, usable both as an object name and as a ref
// value.
const std::string kToken = "fallback-token-0123456789";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
const std::string kHash(64, 'a');

// The sync routes mounted on a real listener beside one ordinary route, over a temp root whose
// agents fall back to kToken.
class SyncMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    // The pid and test name make the directory unique per run and per test; remove_all clears
    // whatever an earlier aborted run left behind.
    root_ = fs::temp_directory_path() /
            ("tw-sync-mount-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    env_.set("HOME", root_.string());
    auto router = std::make_shared<Router>();
    router->add("/healthz", bhttp::verb::get,
                [](RequestPtr, Respond respond) { respond(text_response(200, "ok")); });
    // Answered on the pool the sync routes use, as /mcp, /readyz and /metrics are.
    router->add("/pooled", bhttp::verb::get, [pool = pool_](RequestPtr, Respond respond) {
      // The answer is sent from a pool thread, so this route only answers while the pool has a
      // free thread; the lock test relies on that.
      pool->post([respond] { respond(text_response(200, "pooled")); });
    });
    // ref_lock_wait_ is read here, so a subclass must set it before this SetUp runs; sync data
    // lives under root_/sync.
    mount_sync_routes(*router, root_ / "sync", kToken, pool_, ref_lock_wait_);
    server_ = std::make_unique<HttpServer>(router);
    // Port 0 lets the system pick a free port, which send() reads back through server_->port().
    ASSERT_TRUE(server_->bind("127.0.0.1", 0).ok());
    // run() blocks until stop(), so it gets its own thread.
    runner_ = std::thread([this] { (void)server_->run(); });
  }
  void TearDown() override {
    // stop() must come before join(), or join would wait on a run() that never returns; the root
    // is removed only after the server is gone.
    server_->stop();
    runner_.join();
    fs::remove_all(root_);
  }
  testing::RawAnswer send(const std::string& request) {
    return raw_exchange(server_->port(), request);
  }
  fs::path object_path(const std::string& agent, const std::string& hash) const {
    return root_ / "sync" / "agents" / agent / "objects" / hash;
  }

  // Defaults to the service's own wait; HeldRefLockTest shortens it to 1500 ms.
  std::chrono::milliseconds ref_lock_wait_ = server::sync::kRefLockWait;
  // Two threads, so the pool is easy to exhaust if waiting PUTs were to hold threads.
  std::shared_ptr<mcp::BlockingPool> pool_ = std::make_shared<mcp::BlockingPool>(2);
  testing::EnvGuard env_;
  fs::path root_;
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
};

// Searches for CRLF + name + ": ", so the match is case-sensitive and never hits the status line;
// start skips those four extra bytes, e.g. "ETag" found at offset 10 gives a value starting at 18.
// An absent header gives "". A header with no CRLF after it takes the rest of head.
std::string header_value(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_F(SyncMountTest, ObjectsAboveTheGeneralLimitAreStoredAndServedWithHead) {
  // Larger than the 4 MiB every other route takes.
  const std::string object = "{\"hash\":\"" + kHash + "\"}\n" + std::string(5u << 20, 'x') + "\n";
  const auto put = send(raw_request("PUT", "/agents/a1/objects/" + kHash, kAuth, object));
  ASSERT_EQ(put.status, 201) << put.body;
  // The stored file holds exactly the uploaded bytes.
  EXPECT_EQ(fs::file_size(object_path("a1", kHash)), object.size());

  const auto get = send(raw_request("GET", "/agents/a1/objects/" + kHash, kAuth));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, object);
  const auto head = send(raw_request("HEAD", "/agents/a1/objects/" + kHash, kAuth));
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length and type of the body it leaves out.
  EXPECT_EQ(header_value(head.head, "Content-Length"), std::to_string(object.size()));
  EXPECT_EQ(header_value(head.head, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(head.body, "");
}

TEST_F(SyncMountTest, HeaderDecisionsAndBodyLimitsUseTheSyncAnswers) {
  const std::string object_url = "/agents/a1/objects/" + kHash;
  const std::string ref_url = "/agents/a1/refs/heads/main";
  // Announces one byte over kMaxObjectBody while sending no body, so the 413 must be decided from
  // the headers alone.
  const std::string over_object =
      "Content-Length: " + std::to_string(cli::server::sync::kMaxObjectBody + 1) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // A chunked ref upload larger than the ref buffer: the limit is met while reading.
  std::string big_chunks;
  // Chunk sizes are hex, so "100000" is 1 << 20 bytes; three chunks make 3 MiB, and the ref limit
  // is only met partway through reading.
  for (int i = 0; i < 3; ++i) big_chunks += "100000\r\n" + std::string(1u << 20, '0') + "\r\n";
  big_chunks += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    // An empty prefix matches any body, so those cases check only the status.
    std::string body;  // a prefix of the answer's body
  };
  const Case cases[] = {
      {"object announced over 64 MiB",
       raw_request("PUT", object_url, kAuth + over_object, "", false), 413,
       "object exceeds 64 MiB"},
      {"ref streamed over its buffer",
       raw_request("PUT", ref_url, kAuth + chunked, big_chunks, false), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"broken chunked body", raw_request("PUT", ref_url, kAuth + chunked, "zz\r\nab\r\n", false),
       400, "Failed to buffer the request body: "},
      {"no token, body unread", raw_request("PUT", object_url, over_object, "", false), 401,
       "unauthorized: missing or invalid bearer token"},
      {"admin route with the fallback token", raw_request("GET", "/agents", kAuth), 200,
       "{\"agents\":[]}"},
      {"admin route without a token", raw_request("GET", "/agents"), 401,
       "unauthorized: admin token required"},
      {"method not served", raw_request("PUT", "/agents", kAuth), 405, ""},
      {"unknown path below the mount", raw_request("GET", "/agents/a1/objects", kAuth), 404, ""},
      {"path next to the mount", raw_request("GET", "/agentsx", kAuth), 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = send(c.request);
    EXPECT_EQ(a.status, c.status);
    // Only the leading c.body.size() bytes are compared, since error texts may carry detail after
    // the prefix.
    EXPECT_EQ(a.body.substr(0, c.body.size()), c.body);
  }
  // The 405 for PUT /agents lists the methods that path serves.
  EXPECT_EQ(header_value(send(raw_request("PUT", "/agents", kAuth)).head, "Allow"), "GET,HEAD");
  // None of the refused uploads may have left an object or a ref file behind.
  EXPECT_FALSE(fs::exists(object_path("a1", kHash)));
  EXPECT_FALSE(fs::exists(root_ / "sync" / "agents" / "a1" / "refs" / "heads" / "main"));
}

// The service hands the ref PUT its conditional headers and keeps the entity tag on a HEAD.
TEST_F(SyncMountTest, RefWritesCompareAndSet) {
  const std::string ref_url = "/agents/a1/refs/heads/main";
  const std::string other(64, 'b');
  // If-None-Match: * creates the ref only when none exists yet.
  EXPECT_EQ(send(raw_request("PUT", ref_url, kAuth + "If-None-Match: *\r\n", kHash)).status, 204);
  // If-Match with a tag that is not the current value fails with 412, and the answer carries the
  // current tag so a client can retry.
  const auto stale =
      send(raw_request("PUT", ref_url, kAuth + "If-Match: \"" + other + "\"\r\n", other));
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(header_value(stale.head, "ETag"), "\"" + kHash + "\"");
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto a = send(raw_request(method, ref_url, kAuth));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(header_value(a.head, "ETag"), "\"" + kHash + "\"");
  }
  // With the current tag in If-Match the write goes through.
  EXPECT_EQ(send(raw_request("PUT", ref_url, kAuth + "If-Match: \"" + kHash + "\"\r\n", other))
                .status,
            204);
  EXPECT_EQ(send(raw_request("GET", ref_url, kAuth)).body, other);
}

// While another process holds one agent's ref lock, PUTs to that agent wait without holding a
// thread of the pool: requests for other agents and other routes of the pool answer at once.
// The waiting PUTs end in 503 when the lock outlasts their wait, else in one 204 and the rest 412.
class HeldRefLockTest : public SyncMountTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which passes it to mount_sync_routes.
    ref_lock_wait_ = std::chrono::milliseconds(1500);
    SyncMountTest::SetUp();
  }
};

TEST_F(HeldRefLockTest, WaitingPutsHoldUpNoOtherRequest) {
  constexpr int kWaiting = 16;
  const std::string held_url = "/agents/held/refs/heads/main";
  const std::string other_url = "/agents/other/refs/heads/main";
  const fs::path held_ref = root_ / "sync" / "agents" / "held" / "refs" / "heads" / "main";
  const auto if_match = [](const std::string& hash) { return "If-Match: \"" + hash + "\"\r\n"; };
  // Zero-padded to 64 hex digits from round * 1000 + i + 1, so every thread and round writes a
  // distinct value that differs from kHash, e.g. round 2, thread 3 gives 2004.
  const auto hash = [](int round, int i) {
    return fmt::format("{:064x}", static_cast<unsigned>(round * 1000 + i + 1));
  };
  // Both refs must exist first so that the If-Match PUTs have a base to match.
  ASSERT_EQ(send(raw_request("PUT", held_url, kAuth, kHash)).status, 204);
  ASSERT_EQ(send(raw_request("PUT", other_url, kAuth, kHash)).status, 204);

  // Round 1 keeps the lock past the 1500 ms wait; round 2 releases it after the probes.
  for (const bool outlasts : {true, false}) {
    SCOPED_TRACE(outlasts ? "the lock outlasts the wait" : "the lock is let go in time");
    const int round = outlasts ? 1 : 2;
    const std::string base = *commands::git::read_file(held_ref);
    std::optional<commands::git::FileLock> lock;
    {
      // Taken with a zero wait inside a block and moved into the optional, so the test chooses
      // when reset() releases it.
      auto taken = commands::git::FileLock::acquire(commands::git::ref_lock_file(held_ref),
                                                    std::chrono::milliseconds(0));
      ASSERT_TRUE(taken.ok());
      lock.emplace(std::move(*taken));
    }
    std::vector<int> status(kWaiting, 0);
    std::vector<std::string> retry(kWaiting);
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      // Each thread writes only its own slot, so the vectors need no lock; they are read after
      // every join.
      waiting.emplace_back([&, i] {
        const auto a =
            send(raw_request("PUT", held_url, kAuth + if_match(base), hash(round, i)));
        status[static_cast<size_t>(i)] = a.status;
        retry[static_cast<size_t>(i)] = header_value(a.head, "Retry-After");
      });
    }
    // Gives the 16 PUTs time to reach the server and start waiting before the probes run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The other agent's current value, so the probe PUT's If-Match is the live tag.
    const std::string other =
        *commands::git::read_file(root_ / "sync" / "agents" / "other" / "refs" / "heads" / "main");
    struct Probe {
      const char* name;
      std::string request;
      int status;
    };
    const Probe probes[] = {
        {"GET another agent's ref", raw_request("GET", other_url, kAuth), 200},
        {"PUT another agent's ref",
         raw_request("PUT", other_url, kAuth + if_match(other), hash(round, 999)), 204},
        {"a route on the same pool", raw_request("GET", "/pooled"), 200},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.name);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(send(p.request).status, p.status);
      // Each probe must answer within 1 s, inside the 1500 ms wait; with 16 PUTs waiting on a
      // two-thread pool, this holds only if waiting PUTs hold no pool thread.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    if (!outlasts) lock.reset();
    for (auto& t : waiting) t.join();
    // Releases round 1's lock only after every PUT has answered.
    lock.reset();

    if (outlasts) {
      // In round 1 every PUT timed out with 503 and Retry-After 1, and the ref kept its base
      // value.
      EXPECT_EQ(std::count(status.begin(), status.end(), 503), kWaiting);
      EXPECT_EQ(std::count(retry.begin(), retry.end(), "1"), kWaiting);
      EXPECT_EQ(*commands::git::read_file(held_ref), base);
    } else {
      // All PUTs matched the same base, so only the first write can succeed; after it the ref
      // differs from base and the rest fail with 412. The winner's index gives the value the ref
      // must now hold.
      EXPECT_EQ(std::count(status.begin(), status.end(), 204), 1);
      EXPECT_EQ(std::count(status.begin(), status.end(), 412), kWaiting - 1);
      const auto winner = std::find(status.begin(), status.end(), 204);
      if (winner != status.end()) {
        EXPECT_EQ(*commands::git::read_file(held_ref),
                  hash(round, static_cast<int>(winner - status.begin())));
      }
    }
  }
}

// A refusal decided at the headers of a request without a body keeps the connection open.
TEST_F(SyncMountTest, RefusalsWithoutABodyKeepTheConnection) {
  // One raw connection carries all three requests, so an answer only comes back for each if the
  // server keeps the socket open.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 5 s receive timeout turns a silent server into a failed assertion instead of a hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No Authorization header, so the ref GET is refused at the headers with 401.
  const std::string refused = "GET /agents/a1/refs/heads/main HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string all;
  // Two refusals and then a health check on the same socket; if a refusal closed the connection, a
  // later send or recv would fail.
  for (const std::string* r : {&refused, &refused, &health}) {
    ASSERT_EQ(::send(fd, r->data(), r->size(), MSG_NOSIGNAL), static_cast<ssize_t>(r->size()));
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t refusals = 0;
  // Counts every 401 status line in what arrived, expecting one per refused request.
  for (size_t at = all.find("HTTP/1.1 401"); at != std::string::npos;
       at = all.find("HTTP/1.1 401", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u);
  EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli::http

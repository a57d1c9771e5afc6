/*
 * Tests HttpServer over real loopback sockets. ServerTest binds a server to a free port with GET
 * /healthz and a guarded POST /upload, runs it on its own thread, and stops and joins it in
 * TearDown; restart() does both, then starts again with other limits. Client is a blocking TCP
 * client with a five-second receive timeout, so a test that waits for a close fails slowly instead
 * of hanging. The tests cover keep-alive and idle close, header and body timeouts and sizes,
 * refusals decided from the headers alone, the connection cap with its probe headroom, accept
 * errors, exceptions in request code, and bind failures.
 */
#include "cli/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/http/auth.hpp"
#include "cli/http/host_check.hpp"
#include "tests/cli/server/capture_stderr.hpp"
#include "tests/support/accept_faults.hpp"

namespace tarnwick::cli::http {
namespace {

using Clock = std::chrono::steady_clock;

class Client {
 public:
  // The socket is created in the initialiser, and connected_ records whether connect() succeeded,
  // which tests check before sending.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Five seconds is longer than any server-side timeout these tests set, so a recv that ends
    // well before it reflects what the server did.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE in the test process; the
  // result is discarded.
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes or `bytes` arrived; empty when it closed at once.
  std::string receive(size_t bytes = std::numeric_limits<size_t>::max()) {
    std::string out;
    char buf[4096];
    while (out.size() < bytes) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer closed in order, a negative value an error or the receive timeout, and
      // either ends the read.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// /healthz, and POST /upload behind the Host check and the bearer token "tok", answering with
// the size of the body it got.
class ServerTest : public ::testing::Test {
 protected:
  // Header and idle timeouts of one second keep the timeout tests short.
  void SetUp() override {
    ServerLimits limits;
    limits.header_timeout = std::chrono::seconds(1);
    limits.idle_timeout = std::chrono::seconds(1);
    start(limits);
  }
  void start(const ServerLimits& limits) {
    auto router = std::make_shared<Router>();
    router->add("/healthz", bhttp::verb::get,
                [](RequestPtr, Respond respond) { respond(text_response(200, "ok")); });
    router->add(
        "/upload", bhttp::verb::post,
        [](RequestPtr req, Respond respond) {
          respond(text_response(200, "got " + std::to_string(req->body().size())));
        },
        chain_guards(host_guard(allowed_hosts(std::nullopt)), http_auth::bearer_guard("tok")));
    server_ = std::make_unique<HttpServer>(router, limits);
    // Port 0 lets the system pick a free port, which port() reports to the clients.
    ASSERT_TRUE(server_->bind("127.0.0.1", 0).ok());
    // run() blocks until stop(), so it gets its own thread; its status is discarded here.
    runner_ = std::thread([this] { (void)server_->run(); });
  }
  void restart(const ServerLimits& limits) {
    TearDown();
    start(limits);
  }
  void TearDown() override {
    // stop() comes before join(), since join() waits for run() to return.
    server_->stop();
    runner_.join();
  }
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
};

// kGet leaves the connection open for keep-alive; kGetAndClose asks the server to close after
// answering, so an unbounded receive() returns as soon as the answer is complete.
const std::string kGet = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kGetAndClose =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST_F(ServerTest, KeepsAliveThenClosesIdleConnections) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {
    c.send(kGet);
    // receive(1) returns after the first chunk, enough for the status line, without waiting for
    // the connection to end.
    const std::string answer = c.receive(1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  }
  // After two answered requests the connection is idle, and with the one-second idle timeout the
  // server must close it well within three seconds.
  const auto start = Clock::now();
  EXPECT_EQ(c.receive(1), "");  // closed by the server, not by the receive timeout
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
}

// slow sends its headers without the final blank line; that must not hold up other, and the
// one-second header timeout must close slow.
TEST_F(ServerTest, HeadersThatNeverEndAreCutOffWhileOthersAreServed) {
  Client slow(server_->port());
  ASSERT_TRUE(slow.connected());
  slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Client other(server_->port());
  other.send(kGet);
  EXPECT_EQ(other.receive(1).rfind("HTTP/1.1 200 OK", 0), 0u);
  const auto start = Clock::now();
  EXPECT_EQ(slow.receive(1), "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
}

// A 9000-byte header line makes the header block too large, giving 431; a Content-Length one above
// kMaxBodyBytes is refused with 413 from the headers, with no body sent; a request line that is
// not HTTP gets 400.
TEST_F(ServerTest, OversizedHeadersAndBodiesAreRefused) {
  Client headers(server_->port());
  headers.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(9000, 'a') +
               "\r\n\r\n");
  EXPECT_EQ(headers.receive(12).substr(0, 12), "HTTP/1.1 431");
  Client body(server_->port());
  body.send(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
      "Content-Length: " +
      std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_EQ(body.receive(12).substr(0, 12), "HTTP/1.1 413");
  Client garbage(server_->port());
  garbage.send("NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.receive(12).substr(0, 12), "HTTP/1.1 400");
}

// Nothing of the body is sent: a refusal must come from the headers alone, whatever the length
// announced, even one above the body limit.
TEST_F(ServerTest, GuardsRefuseFromTheHeadersBeforeAnyBodyByte) {
  // Each answer must start with the case's status line, and its body must equal answer exactly, so
  // an empty answer requires an empty body.
  struct Case {
    const char* name;
    const char* request;  // method and target
    std::string headers;
    std::string body;  // sent with its length; empty: a length of `announced`, nothing sent
    uint64_t announced;
    const char* status_line;
    const char* answer;
  };
  const std::string token = "Authorization: Bearer tok\r\n";
  // The lengths of megabytes announced here are never sent, so a server that waited for the body
  // would leave the client at its receive timeout instead of answering. Two Host or two Origin
  // headers give 400, a foreign Host gives 403 even without a token, a method the route lacks
  // gives 405, and an unknown path gives 404.
  const Case cases[] = {
      {"no token, 3 MB announced", "POST /upload", "Host: 127.0.0.1\r\n", "", 3'000'000,
       "HTTP/1.1 401 ", "unauthorized: missing or invalid bearer token"},
      {"wrong token, 5 MiB announced", "POST /upload",
       "Host: 127.0.0.1\r\nAuthorization: Bearer tokx\r\n", "", 5 * 1024 * 1024, "HTTP/1.1 401 ",
       "unauthorized: missing or invalid bearer token"},
      {"two Host headers", "POST /upload", "Host: 127.0.0.1\r\nHost: evil.example\r\n" + token, "",
       3'000'000, "HTTP/1.1 400 ", "Bad Request: more than one Host header"},
      {"two Origin headers", "POST /upload",
       "Host: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n" + token, "",
       3'000'000, "HTTP/1.1 400 ", "Bad Request: more than one Origin header"},
      {"the Host check comes before the token", "POST /upload", "Host: evil.example\r\n", "",
       3'000'000, "HTTP/1.1 403 ", "Forbidden: Host header is not allowed"},
      {"a method the route does not serve", "PUT /upload", "Host: 127.0.0.1\r\n", "", 3'000'000,
       "HTTP/1.1 405 ", ""},
      {"a path no route names", "POST /nowhere", "Host: 127.0.0.1\r\n", "", 3'000'000,
       "HTTP/1.1 404 ", ""},
      {"admitted", "POST /upload", "Host: localhost:9938\r\nConnection: close\r\n" + token,
       "abcdef", 0, "HTTP/1.1 200 ", "got 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    // Only the admitted case sends a body and Connection: close; for the refusals, receive()
    // returns when the server closes the connection or the five-second timeout passes.
    const uint64_t length = c.body.empty() ? c.announced : c.body.size();
    client.send(std::string(c.request) + " HTTP/1.1\r\n" + c.headers +
                "Content-Length: " + std::to_string(length) + "\r\n\r\n" + c.body);
    const std::string answer = client.receive();
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.answer);
  }
}

// With 200 ms of grace and a rate floor of 1,000,000, only 10 of the 1000 announced bytes arrive,
// so the body falls behind and must get 408, while another connection is served in the meantime.
TEST_F(ServerTest, ABodyThatFallsBehindTheMinimumRateGets408WhileOthersAreServed) {
  ServerLimits limits;
  limits.body_grace = std::chrono::milliseconds(200);
  limits.min_body_rate = 1'000'000;
  restart(limits);
  Client slow(server_->port());
  slow.send(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
      "Content-Length: 1000\r\n\r\n" +
      std::string(10, 'x'));
  Client other(server_->port());
  other.send(kGet);
  EXPECT_EQ(other.receive(1).rfind("HTTP/1.1 200 OK", 0), 0u);
  const std::string answer = slow.receive();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nRequest Timeout: the request body arrived too slowly"),
            std::string::npos)
      << answer;
}

// Two connections served in full and one of headroom: the third may ask for a probe path only,
// the fourth is answered before it sends anything. Closing a connection gives its slot back.
TEST_F(ServerTest, ConnectionsPastTheCapGet503ButProbesStillAnswer) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.probe_headroom = 1;
  limits.header_timeout = std::chrono::seconds(30);  // the holders stay open
  restart(limits);
  // busy() recognises the refusal past the cap: a 503 status line, Retry-After: 1 and this exact
  // body.
  const auto busy = [](const std::string& answer) {
    return answer.rfind("HTTP/1.1 503 ", 0) == 0 &&
           answer.find("Retry-After: 1\r\n") != std::string::npos &&
           answer.find("\r\n\r\nService Unavailable: too many open connections") !=
               std::string::npos;
  };
  // A connection closed by the client is released once the server has read its end; until then
  // a newcomer may still find every slot taken.
  const auto until_not_busy = [&](const std::string& request) {
    std::string answer;
    for (int attempt = 0; attempt < 200; ++attempt) {
      Client again(server_->port());
      again.send(request);
      answer = again.receive();
      if (!busy(answer)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer;
  };
  // first is held on the heap so that reset() can close it mid-test while second stays open.
  auto first = std::make_unique<Client>(server_->port());
  Client second(server_->port());
  {
    // holder takes the headroom slot, so beyond, the fourth connection, is refused without sending
    // anything.
    Client holder(server_->port());
    Client beyond(server_->port());
    EXPECT_TRUE(busy(beyond.receive()));  // nothing sent
  }
  // Once holder has closed, its headroom slot serves the /healthz probe, answered with Connection:
  // close although the request did not ask for it.
  const std::string probe = until_not_busy(kGet);  // then closed: the headroom is for probes
  EXPECT_EQ(probe.rfind("HTTP/1.1 200 OK", 0), 0u) << probe;
  EXPECT_NE(probe.find("Connection: close"), std::string::npos) << probe;
  {
    // A path other than a probe is refused with 503 on the headroom slot, even though a route
    // exists for it.
    Client other(server_->port());
    other.send("GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(busy(other.receive()));
  }
  // Closing first frees a full slot, so the request now reaches the router, which answers 405
  // because /upload is routed only for POST.
  first.reset();
  const std::string served =
      until_not_busy("GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(served.rfind("HTTP/1.1 405 ", 0), 0u) << served;
}

// Errors of one pending connection, or a shortage that passes: the next accept takes the
// connection that was waiting.
TEST_F(ServerTest, AcceptErrorsOtherThanABrokenListenerAreLivedThrough) {
  // Each error is injected with a count of 1, and failed() must report exactly one failure; the
  // server must keep listening and serve the waiting client on a later accept.
  for (const int error : {ENFILE, EMFILE, ENOBUFS, ENOMEM, ENOSPC, EPERM, EACCES, ETIMEDOUT,
                          EHOSTUNREACH, ENETUNREACH, ECONNRESET}) {
    SCOPED_TRACE(std::strerror(error));
    testing::AcceptFaults faults(error, 1);
    Client client(server_->port());
    client.send(kGetAndClose);
    const std::string answer = client.receive();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_EQ(faults.failed(), 1);
  }
}

// An error that does not go away must neither spin a core nor write a line per failure.
TEST_F(ServerTest, ARepeatingAcceptErrorIsPacedAndLoggedOnce) {
  // With -1 the fault repeats until faults.stop(), as the count of more than one failure below
  // shows.
  for (const int error : {ECONNRESET, EMFILE}) {
    SCOPED_TRACE(std::strerror(error));
    restart(ServerLimits{});  // a server that has logged nothing yet
    std::string log;
    int failed = 0;
    {
      testing::CaptureStderr err;
      testing::AcceptFaults faults(error, -1);
      Client client(server_->port());
      client.send(kGetAndClose);
      // For 500 ms every accept fails; between 2 and 39 failures show that the server pauses
      // between retries instead of spinning, and once the fault stops the waiting client is
      // served.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      faults.stop();
      failed = faults.failed();
      const std::string answer = client.receive();
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
      log = err.text();
    }
    EXPECT_GT(failed, 1);
    EXPECT_LT(failed, 40);  // a handful at once, then one per pause
    size_t lines = 0;
    // Counts each "accept failed" in the captured stderr; exactly one means a repeating error is
    // logged only the first time.
    for (size_t at = log.find("accept failed"); at != std::string::npos;
         at = log.find("accept failed", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
  }
}

// What a request's own code throws, from its guard or its handler, ends that request alone.
TEST(ServerFailures, AnExceptionInOneRequestEndsThatRequestOnly) {
  // /guarded has a guard that throws runtime_error, /no-memory has a handler that throws
  // bad_alloc, and /broken has a handler that throws runtime_error.
  auto router = std::make_shared<Router>();
  router->add("/healthz", bhttp::verb::get,
              [](RequestPtr, Respond respond) { respond(text_response(200, "ok")); });
  const auto thrower = [](auto exception) {
    return [exception](RequestPtr, Respond) -> void { throw exception; };
  };
  // This handler would throw bad_alloc, but the expected result is a close with no answer, not the
  // 503, so the throwing guard ends the request before the handler is reached.
  router->add("/guarded", bhttp::verb::get, thrower(std::bad_alloc()),
              [](const RequestHeader&) -> std::optional<Response> {
                throw std::runtime_error("guard failed");
              });
  router->add("/no-memory", bhttp::verb::get, thrower(std::bad_alloc()));
  router->add("/broken", bhttp::verb::get, thrower(std::runtime_error("handler failed")));
  HttpServer server(router);
  ASSERT_TRUE(server.bind("127.0.0.1", 0).ok());
  std::thread runner([&] { (void)server.run(); });
  struct Case {
    const char* path;
    std::string answer;  // the status line and the body; empty: closed unanswered
  };
  // A throwing guard closes the connection unanswered, bad_alloc from a handler gives 503, and any
  // other exception from a handler gives 500.
  const Case cases[] = {
      {"/guarded", ""},
      {"/no-memory", "HTTP/1.1 503 |Service Unavailable: not enough memory to take this request"},
      {"/broken", "HTTP/1.1 500 |internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(server.port());
    client.send(std::string("GET ") + c.path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = client.receive();
    const size_t body = answer.find("\r\n\r\n");
    // Joins the 13-byte "HTTP/1.1 NNN " prefix and the body with '|', or uses the empty string
    // when the connection closed without a byte.
    EXPECT_EQ(answer.empty() ? "" : answer.substr(0, 13) + "|" + answer.substr(body + 4), c.answer);
    // A fresh probe after each case shows the server is still serving others.
    Client probe(server.port());
    probe.send(kGetAndClose);
    EXPECT_EQ(probe.receive(15).substr(0, 15), "HTTP/1.1 200 OK");
  }
  server.stop();
  runner.join();
}

// Work run for a request (on the blocking pool) that runs out of memory is answered as the
// listener answers a body it cannot hold; any other failure stays a 500.
TEST(ServerFailures, WorkThatRunsOutOfMemoryGets503) {
  // answer_or_500 runs the given work and turns what it throws into a response: bad_alloc becomes
  // the same 503 with Retry-After: 1 that the listener sends, and anything else becomes 500
  // "internal error".
  const Response no_memory = answer_or_500([]() -> Response { throw std::bad_alloc(); });
  EXPECT_EQ(no_memory.result_int(), 503u);
  EXPECT_EQ(no_memory.body(), "Service Unavailable: not enough memory to take this request");
  EXPECT_EQ(no_memory[bhttp::field::retry_after], "1");
  const Response fault = answer_or_500([]() -> Response { throw std::runtime_error("x"); });
  EXPECT_EQ(fault.result_int(), 500u);
  EXPECT_EQ(fault.body(), "internal error");
}

TEST(ServerAccept, ABrokenListeningSocketEndsTheServerWithItsError) {
  auto router = std::make_shared<Router>();
  HttpServer server(router);
  ASSERT_TRUE(server.bind("127.0.0.1", 0).ok());
  // EBADF counts as a broken listening socket, so run() must return with the error text instead of
  // retrying.
  testing::AcceptFaults faults(EBADF, 1);
  auto run = std::async(std::launch::async, [&] { return server.run(); });
  // The connection gives the listener something to accept, so accept is called and meets the
  // injected fault.
  Client client(server.port());
  // The ten-second wait bounds the test; on timeout stop() lets run() return, because the future
  // from std::async waits for it when destroyed.
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    server.stop();
    FAIL() << "the server went on accepting";
  }
  const Status status = run.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "HTTP server error: Bad file descriptor");
}

TEST(ServerBind, PortInUseNamesHostPortAndError) {
  HttpServer first(std::make_shared<Router>());
  ASSERT_TRUE(first.bind("127.0.0.1", 0).ok());
  HttpServer second(std::make_shared<Router>());
  // Binding to the port that first already holds must fail, with a message naming the host, the
  // port and the system error.
  const auto status = second.bind("127.0.0.1", first.port());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "Failed to bind 127.0.0.1:" + std::to_string(first.port()) +
                                            ": Address already in use");
  // A name under .invalid never resolves; only the message prefix is checked, since the resolver's
  // error text may vary.
  const auto nowhere = second.bind("no-such-host.invalid", 1);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().to_string().rfind("Failed to bind no-such-host.invalid:1: ", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::cli::http

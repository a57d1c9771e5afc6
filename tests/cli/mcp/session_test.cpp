/*
 * Runs MCP sessions end to end. Conversation plays the client over one end of a Unix socketpair,
 * and a StdioTransport reads newline-delimited JSON-RPC from the other end and writes answers back
 * on it. The transport hands each line to a Session that serves calls on a BlockingPool. Tests
 * swap in tool behaviour through ScopedToolOperations, and a Gate holds a tool call open to show
 * that calls run concurrently. Other tests cover input ending before initialize, the line length
 * limit, the synchronous process() path without the initialize requirement, and a session
 * outliving its owner.
 */
#include "cli/mcp/session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "cli/mcp/stdio_transport.hpp"
#include "cli/server/memory_server.hpp"
#include "cli/server/tool_call.hpp"

namespace tarnwick::cli::mcp {
namespace {

using nlohmann::json;
using server::MemoryPtr;

// A gate a tool call can wait on.
class Gate {
 public:
  void open() {
    // The flag is set under the lock before notifying, so a waiter checking afterwards cannot miss
    // it; notify_all wakes every waiter.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate returns at once if open() came first and guards against spurious wakeups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The client's end of a socketpair whose other end the transport serves.
class Conversation {
 public:
  Conversation() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    server_ = fds[1];
    // The scripted tools in these tests ignore the MemoryPtr they get, so nullptr serves as the
    // first argument.
    auto handler = std::make_shared<server::MemoryServer>(nullptr, "session-test");
    session_ = Session::create(handler, std::make_shared<BlockingPool>(4));
    // The transport both reads and writes on the server end; the client end is used for the
    // opposite direction.
    transport_ = std::make_unique<StdioTransport>(server_, server_, session_);
    transport_->start();
  }
  ~Conversation() {
    // Shutting the client's write side first gives the transport end of input before it is
    // destroyed, and the sockets close only after the transport is gone.
    close_input();
    transport_.reset();
    close(client_);
    close(server_);
  }

  void send(std::string_view text) {
    std::string line(text);
    // The newline is what ends a message for the transport.
    line += '\n';
    ASSERT_EQ(::write(client_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void send_json(const json& message) { send(std::string_view(message.dump())); }
  void request(int id, std::string_view method, json params = nullptr) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    send_json(m);
  }
  // The next answer line as JSON, or null after 5 s without one.
  json next() {
    while (true) {
      // One read may bring several lines or part of one; whole lines are handed out first, and the
      // rest waits in pending_.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{client_, POLLIN, 0};
      // A poll timeout or failure gives null, and so does end of stream or a read error below.
      if (poll(&p, 1, 5000) <= 0) return nullptr;
      char buf[65536];
      ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // True when nothing arrives within `ms`.
  bool silent(int ms) {
    // Data already buffered but not yet returned counts as something having arrived.
    if (!pending_.empty()) return false;
    pollfd p{client_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  void close_input() {
    // SHUT_WR gives the transport end of file while answers can still be read back; the flag stops
    // the destructor from shutting down a second time.
    if (!input_closed_) shutdown(client_, SHUT_WR);
    input_closed_ = true;
  }

  StdioTransport& transport() { return *transport_; }

 private:
  int client_ = -1;
  int server_ = -1;
  bool input_closed_ = false;
  std::string pending_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<StdioTransport> transport_;
};

// The expected error envelope is compared as JSON, so key order does not matter.
json error_of(int id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

TEST(StdioSession, ScriptedConversation) {
  Gate gate;
  std::promise<void> slow_started;
  server::ToolOperations ops;
  // search_facts reports that it started and then blocks on the gate, so its answer can only come
  // after the test opens it.
  ops.search_facts = [&](const MemoryPtr&, const server::tools::SearchFactsParams& p) {
    slow_started.set_value();
    gate.wait();
    return "slow " + p.query.value_or("");
  };
  ops.trace_cause = [](const MemoryPtr&, const server::tools::TraceCauseParams& p) {
    return "fast " + p.outcome_description;
  };
  // Declared before c, so the installed operations outlive the conversation that calls them.
  server::ScopedToolOperations scoped(std::move(ops));
  Conversation c;

  // A newer client probes first; the probe fails and the connection stays open.
  c.request(0, "server/discover",
            {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}});
  // Before initialize, requests other than ping get method-not-found, with the method name as the
  // message.
  EXPECT_EQ(c.next(), error_of(0, -32601, "server/discover"));
  c.request(1, "tools/list");
  EXPECT_EQ(c.next(), error_of(1, -32601, "tools/list"));
  c.request(2, "ping");
  EXPECT_EQ(c.next()["result"], json::object());
  // A notification gets no reply, so the next line read below is initialize's answer.
  c.send(R"~({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})~");

  // initialize may be repeated; each known version is echoed back, and a version newer than any
  // known one gets the fallback version the test expects.
  for (std::string v :
       {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28", "2099-01-01"}) {
    SCOPED_TRACE(v);
    c.request(3, "initialize",
              {{"protocolVersion", v},
               {"capabilities", json::object()},
               {"clientInfo", {{"name", "t"}, {"version", "0"}}}});
    json r = c.next();
    EXPECT_EQ(r["id"], 3);
    EXPECT_EQ(r["result"]["protocolVersion"], v == "2099-01-01" ? "2025-11-25" : v);
    EXPECT_EQ(r["result"]["capabilities"], (json{{"tools", json::object()}}));
  }
  // The handshake counts as done once an initialize has been answered, before the initialized
  // notification arrives.
  ASSERT_TRUE(c.transport().wait_initialized().ok());
  c.send(R"~({"jsonrpc":"2.0","method":"notifications/initialized"})~");
  EXPECT_TRUE(c.silent(50));  // notifications are never answered

  c.request(4, "tools/list");
  json list = c.next();
  EXPECT_EQ(list["id"], 4);
  EXPECT_EQ(list["result"]["tools"].size(), 17u);

  // The first call blocks; the second still answers, ahead of it.
  c.request(5, "tools/call", {{"name", "search_facts"}, {"arguments", {{"query", "q"}}}});
  // Waiting until call 5 has started makes sure that call 6 answering first shows the calls run
  // concurrently.
  ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  c.request(6, "tools/call",
            {{"name", "trace_cause"}, {"arguments", {{"outcome_description", "x"}}}});
  json second = c.next();
  EXPECT_EQ(second["id"], 6);
  EXPECT_EQ(second["result"]["content"][0]["text"], "fast x");

  // Bad input gets errors and the session goes on.
  c.send("{oops");
  // Text that cannot be parsed has no readable id, so it is answered with a null one.
  EXPECT_EQ(c.next(), (json{{"jsonrpc", "2.0"},
                            {"id", nullptr},
                            {"error", {{"code", -32700}, {"message", "Parse error"}}}}));
  c.send(R"~({"jsonrpc":"2.0","id":"s"})~");
  json invalid = c.next();
  EXPECT_EQ(invalid["id"], "s");
  EXPECT_EQ(invalid["error"]["code"], -32600);
  // A carriage return and spaces make no answer, so the next line read is the answer to ping 7.
  c.send("\r\n   \n");  // blank lines are skipped
  c.request(7, "ping");
  EXPECT_EQ(c.next()["id"], 7);

  // Input ends while the slow call is in flight: its answer still arrives before the end.
  c.close_input();
  // After input closes, nothing arrives while call 5 is still held at the gate.
  EXPECT_TRUE(c.silent(50));
  gate.open();
  json first = c.next();
  EXPECT_EQ(first["id"], 5);
  EXPECT_EQ(first["result"]["content"][0]["text"], "slow q");
  // wait succeeds once input has ended and the pending answer has been written.
  EXPECT_TRUE(c.transport().wait().ok());
}

TEST(StdioSession, InputClosedBeforeInitializeFailsTheHandshake) {
  Conversation c;
  c.request(1, "server/discover");
  c.close_input();
  // The discover error is still written after input closes; then wait_initialized fails with a
  // fixed message while wait succeeds.
  EXPECT_EQ(c.next(), error_of(1, -32601, "server/discover"));
  Status s = c.transport().wait_initialized();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "connection closed before initialization");
  EXPECT_TRUE(c.transport().wait().ok());
}

TEST(StdioSession, LastLineWithoutNewlineAndOversizedLines) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto handler = std::make_shared<server::MemoryServer>(nullptr, "session-test");
  auto session = Session::create(handler, std::make_shared<BlockingPool>(2));
  // StdioOptions{64} caps a line at 64 bytes. The padded ping line is well over that and is
  // rejected as an invalid request without being parsed. The 58-byte initialize line fits and is
  // served.
  StdioTransport t(fds[1], fds[1], session, StdioOptions{64});
  t.start();
  std::string big = R"~({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")~" +
                    std::string(100, 'x') + "\"}}\n";
  // The initialize line has no trailing newline; end of input still ends it as the last line.
  std::string input = big + R"~({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})~";
  ASSERT_EQ(::write(fds[0], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  shutdown(fds[0], SHUT_WR);
  EXPECT_TRUE(t.wait_initialized().ok());
  EXPECT_TRUE(t.wait().ok());
  char buf[4096];
  // Both answers are short; they are read in one go and split at the first newline, the rejection
  // first, then initialize's answer.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  auto nl = out.find('\n');
  EXPECT_EQ(json::parse(out.substr(0, nl))["error"]["code"], -32600);
  EXPECT_EQ(json::parse(out.substr(nl + 1))["id"], 2);
  close(fds[0]);
  close(fds[1]);
}

TEST(Session, ProcessAnswersOnTheCallingThread) {
  auto handler = std::make_shared<server::MemoryServer>(nullptr, "session-test");
  auto session = Session::create(handler, std::make_shared<BlockingPool>(1), SessionOptions{false});
  // Without the initialize requirement (stateless transports) every request is served at once.
  auto answer = session->process(R"~({"jsonrpc":"2.0","id":1,"method":"tools/list"})~");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::parse(*answer)["result"]["tools"].size(), 17u);
  // Notifications and client responses produce no answer, shown as an empty optional.
  EXPECT_FALSE(
      session->process(R"~({"jsonrpc":"2.0","method":"notifications/initialized"})~").has_value());
  EXPECT_FALSE(session->process(R"~({"jsonrpc":"2.0","id":9,"result":{}})~").has_value());
}

// Signals once the session that owned it is gone, which is after the session's pool.
class WatchedHandler : public ServerHandler {
 public:
  // The promise is shared so the test still holds it after the handler is gone.
  explicit WatchedHandler(std::shared_ptr<std::promise<void>> gone) : gone_(std::move(gone)) {}
  ~WatchedHandler() override { gone_->set_value(); }
  Outcome handle(const Message&, RequestContext&) override { return json::object(); }

 private:
  std::shared_ptr<std::promise<void>> gone_;
};

// The owner may let go of a session while one of its requests runs: the request then ends the
// session, and the pool only it held, on a pool thread.
TEST(Session, ARequestMayOutliveEveryOtherOwner) {
  auto gone = std::make_shared<std::promise<void>>();
  auto answered = std::make_shared<std::promise<std::string>>();
  auto gate = std::make_shared<Gate>();
  {
    // This block holds the only session pointer; once it closes, only the pending request keeps
    // the session alive.
    auto session = Session::create(std::make_shared<WatchedHandler>(gone),
                                   std::make_shared<BlockingPool>(2), SessionOptions{false});
    session->on_message(R"~({"jsonrpc":"2.0","id":1,"method":"ping"})~",
                        [gate, answered](std::optional<std::string> answer) {
                          gate->wait();
                          answered->set_value(answer.value_or(""));
                        });
  }
  gate->open();
  auto answer = answered->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(json::parse(answer.get())["id"], 1);
  // Both the answer and the handler's release must come within the timeout; a session that never
  // ended would leave gone unset.
  EXPECT_EQ(gone->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick::cli::mcp

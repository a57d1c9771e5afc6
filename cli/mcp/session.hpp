// One MCP session: takes framed messages from any transport, runs each request on the blocking
// pool and hands back its encoded answer. Safe from any thread; answers may complete in any order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mcp/jsonrpc.hpp"
#include "cli/mcp/pool.hpp"

namespace tarnwick::cli::mcp {

class Session;

// What the layer hands the handler beside the request itself.
struct RequestContext {
  Session* peer = nullptr;  // the session that received the request
  nlohmann::json id;        // the request id
};

// The server side of a session. handle() may run on several threads at once.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual Outcome handle(const Message& request, RequestContext& context) = 0;
};

// Protocol versions of the initialize handshake, oldest first, and the one given to clients that
// ask for anything else.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

// The version the server answers to a client's requested one: the same text when it is known
// (exact byte comparison), otherwise the default, with a warning logged.
std::string_view negotiate_protocol_version(std::string_view requested);

struct SessionOptions {
  // Refuse every request but initialize and ping until initialize has succeeded (-32601).
  bool require_initialize = true;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Called exactly once per message: with the encoded answer, or nullopt when none is due
  // (notifications, responses). May be called on the caller's thread or on a pool thread.
  using Reply = std::function<void(std::optional<std::string>)>;

  static std::shared_ptr<Session> create(std::shared_ptr<ServerHandler> handler,
                                         std::shared_ptr<BlockingPool> pool,
                                         SessionOptions options = {});

  // Takes one framed message. initialize runs at once, so messages that follow it see the session
  // initialized; other requests are posted to the pool.
  void on_message(std::string_view text, Reply reply);
  // The same handling entirely on the calling thread.
  std::optional<std::string> process(std::string_view text);
  // process() for a message the transport has parsed already.
  std::optional<std::string> process(Parsed parsed);

  bool initialized() const { return initialized_.load(std::memory_order_acquire); }
  // The parameters of the client's last initialize request (null before one arrived).
  nlohmann::json client_info() const;
  void set_client_info(nlohmann::json info);

  // Requests posted to the pool and not answered yet.
  size_t in_flight() const;
  // Blocks until no request is in flight.
  void wait_idle();

 private:
  Session(std::shared_ptr<ServerHandler> handler, std::shared_ptr<BlockingPool> pool,
          SessionOptions options);

  // Returns the answer when the message can be settled without running a handler off-thread.
  std::optional<std::optional<std::string>> settle_inline(Parsed& parsed,
                                                          bool allow_inline_requests);
  std::string run_request(const Message& request);
  void on_notification(const Message& notification);

  std::shared_ptr<ServerHandler> handler_;
  std::shared_ptr<BlockingPool> pool_;
  SessionOptions options_;
  std::atomic<bool> initialized_{false};

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  nlohmann::json client_info_;  // guarded by mu_
  size_t in_flight_ = 0;        // guarded by mu_
};

}  // namespace tarnwick::cli::mcp

/*
 * Runs the per-session message logic. A parsed message is settled on the calling thread when it is
 * a rejection, an ignored message, a notification, a call refused before initialize, or initialize
 * itself. process() also settles every other request inline and returns its answer. on_message()
 * instead hands those other requests to a pool task, which replies and then decrements in_flight_,
 * the count that wait_idle() waits on. mu_ guards the client info and the in-flight count, while
 * initialized_ is an atomic flag set once an initialize succeeds.
 */
#include "cli/mcp/session.hpp"

#include <exception>
#include <utility>

#include "core/util/log.hpp"

namespace tarnwick::cli::mcp {
namespace {

constexpr std::string_view kTarget = "tarnwick_cli::mcp";

// initialize and ping are the only methods answered while require_initialize holds and no
// initialize has succeeded yet.
bool allowed_before_initialize(std::string_view method) {
  return method == "initialize" || method == "ping";
}

}  // namespace

// An unknown version is not an error: a warning is logged and the server default is returned.
std::string_view negotiate_protocol_version(std::string_view requested) {
  for (std::string_view v : kProtocolVersions) {
    if (v == requested) return v;
  }
  log::warn(kTarget,
            "client requested unsupported protocol version; falling back to server default",
            {{"client_requested", requested}, {"server_fallback", kDefaultProtocolVersion}});
  return kDefaultProtocolVersion;
}

std::shared_ptr<Session> Session::create(std::shared_ptr<ServerHandler> handler,
                                         std::shared_ptr<BlockingPool> pool,
                                         SessionOptions options) {
  // The session is owned by a shared_ptr from the start, which shared_from_this in on_message
  // needs.
  return std::shared_ptr<Session>(new Session(std::move(handler), std::move(pool), options));
}

Session::Session(std::shared_ptr<ServerHandler> handler, std::shared_ptr<BlockingPool> pool,
                 SessionOptions options)
    : handler_(std::move(handler)), pool_(std::move(pool)), options_(options) {}

nlohmann::json Session::client_info() const {
  std::lock_guard lock(mu_);
  return client_info_;
}

void Session::set_client_info(nlohmann::json info) {
  std::lock_guard lock(mu_);
  client_info_ = std::move(info);
}

size_t Session::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void Session::wait_idle() {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wakeups and returns at once when nothing is in flight.
  idle_cv_.wait(lock, [&] { return in_flight_ == 0; });
}

std::string Session::run_request(const Message& request) {
  RequestContext context{this, request.id};
  Outcome outcome;
  try {
    // Any exception from the handler becomes -32603 with a fixed message, so its text reaches the
    // log but never the client.
    outcome = handler_->handle(request, context);
  } catch (const std::exception& e) {
    log::error(kTarget, "request handler failed",
               {{"method", request.method}, {"error", e.what()}});
    outcome = RpcError{kInternalError, "Internal error"};
  } catch (...) {
    log::error(kTarget, "request handler failed", {{"method", request.method}});
    outcome = RpcError{kInternalError, "Internal error"};
  }
  // Only a successful initialize marks the session ready; an error outcome leaves it
  // uninitialized, so a later initialize can still succeed.
  if (request.method == "initialize" && std::holds_alternative<nlohmann::json>(outcome)) {
    initialized_.store(true, std::memory_order_release);
  }
  return encode_outcome(request.id, outcome);
}

void Session::on_notification(const Message& notification) {
  // The client's notifications need no action here: calls run to their end once started, so
  // notifications/cancelled changes nothing, and notifications/initialized only confirms a session
  // that is already serving.
  log::debug(kTarget, "client notification", {{"method", notification.method}});
}

// The outer optional is empty when the request must go to the pool, and the inner one is empty
// when nothing is sent back. A notification gives a filled outer holding an empty inner; a
// tools/call from on_message gives an empty outer.
std::optional<std::optional<std::string>> Session::settle_inline(Parsed& parsed,
                                                                 bool allow_inline_requests) {
  if (auto* r = std::get_if<Rejection>(&parsed)) return encode_error(r->id, r->error);
  if (std::holds_alternative<Ignored>(parsed)) return std::optional<std::string>();
  auto& m = std::get<Message>(parsed);
  if (m.is_notification) {
    on_notification(m);
    return std::optional<std::string>();
  }
  if (options_.require_initialize && !initialized() && !allowed_before_initialize(m.method)) {
    // A call made before initialize is answered as method-not-found, with the method name as the
    // message.
    return encode_error(m.id, RpcError{kMethodNotFound, m.method});
  }
  // initialize always runs inline, so the session is marked initialized before any later message
  // is settled.
  if (allow_inline_requests || m.method == "initialize") return run_request(m);
  return std::nullopt;
}

std::optional<std::string> Session::process(std::string_view text) {
  return process(parse_message(text));
}

std::optional<std::string> Session::process(Parsed parsed) {
  // With inline requests allowed, settle_inline always returns a value, so the dereference holds.
  return *settle_inline(parsed, /*allow_inline_requests=*/true);
}

void Session::on_message(std::string_view text, Reply reply) {
  Parsed parsed = parse_message(text);
  // Settled messages, refusals and initialize included, are replied to synchronously on the
  // reading thread.
  if (auto settled = settle_inline(parsed, /*allow_inline_requests=*/false)) {
    reply(std::move(*settled));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Counted before posting, so wait_idle cannot see zero while the task is still queued.
    ++in_flight_;
  }
  // The task holds the session through shared_from_this, keeping it alive until the answer is sent
  // even if the caller lets go.
  pool_->post([self = shared_from_this(), m = std::move(std::get<Message>(parsed)),
               reply = std::move(reply)]() mutable {
    std::string answer = self->run_request(m);
    // A failing reply is logged rather than rethrown, so the in-flight count below is still
    // decremented.
    try {
      reply(std::move(answer));
    } catch (const std::exception& e) {
      log::error(kTarget, "sending an answer failed", {{"error", e.what()}});
    }
    std::lock_guard lock(self->mu_);
    // Waiters are woken only when the last in-flight request finishes.
    if (--self->in_flight_ == 0) self->idle_cv_.notify_all();
  });
}

}  // namespace tarnwick::cli::mcp

// The sync server's routes as a library without a listener: a host (the HTTP service, or a test
// harness) hands every request to a Router in two calls, so that every host answers alike.
//
//   1. on_header(header): routes on the raw target. Not a sync path: `matched` is false and the
//      host routes the request elsewhere. Otherwise either `reply` is set (405 with Allow, 401
//      from a guard, 413 for an announced length over the limit) and the host sends it without
//      reading the body, or the host reads at most `body_limit` bytes of body.
//   2. A body past the limit: send body_too_large(route). A body that cannot be read whole
//      (broken connection or chunked encoding): send body_unreadable(reason).
//   3. on_body(route, header, body): percent-decoding, the handler's checks and its file work.
//      Routes with `blocking` set (the downloads) read whole files: hosts run them on their
//      blocking pool. A HEAD request gets the GET reply's status and headers without a body.
//      A host that must not hold a thread while a ref PUT waits for the ref's lock calls
//      try_body instead, again with the same arguments until it answers or the wait is over.
//
// The ref answers carry `ETag: "<hash>"`; a ref PUT with If-Match or If-None-Match replaces the
// ref only while they hold, else 412 (a condition that fails already is refused at once, and a
// refused PUT creates nothing). Every ref PUT compares and writes under the ref's lock file
// (`refs/heads/main.lock`, which a push to the agent's folder takes too), so writers in other
// processes are kept out as well; one that cannot have the lock in time gets 503 and writes
// nothing. A lock file that is no regular file gets 500 at once, naming it.
//
// Below the root, every file is read, written, locked or removed only as a regular file in
// folders that are not links: a link planted there (a file or a folder of agents/<a>/, or agents
// itself) is answered with an error and nothing is served or written through it.
//
// The root is reached by its configured path at each request: an operator may rename, restore,
// flip a link to or mount over it between requests. Below it nothing is followed. A write makes
// folders below the root, never the root itself (startup and registering do). While the root is
// missing (moved away, or a file in its place), every request but registering answers 500
// "<what>: the sync root is missing", what being "read", "write" (a PUT) or "remove" (a revoke),
// so a client never takes it for an empty root: an agent's request so before its token is
// refused, since its token file could not be there.
// A Router is safe from any thread and immutable after construction but for a hint about its
// root's path that changes no answer; it keeps no other state than the folder tree under its root.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {
class Folder;
class RootLinkHint;
}

namespace tarnwick::cli::server::sync {

namespace bhttp = boost::beast::http;
using Header = bhttp::request_header<>;
using Response = bhttp::response<bhttp::string_body>;

// How long a ref PUT waits, unless told otherwise, for another writer's hold on the ref's lock.
inline constexpr std::chrono::milliseconds kRefLockWait{10000};

struct SyncServerConfig {
  std::filesystem::path root;
  // TARNWICK_HTTP_AUTH_TOKEN as the http command read it (trimmed, absent when blank).
  std::optional<std::string> fallback_token;
  // How long a ref PUT waits for another writer's hold on the ref's lock before it answers 503.
  std::chrono::milliseconds ref_lock_wait = kRefLockWait;
};

enum class RouteKind { kListAgents, kRegister, kRevoke, kGetObject, kPutObject, kGetRef, kPutRef };

struct Route {
  RouteKind kind = RouteKind::kListAgents;
  std::string agent_raw;  // the {agent} segment as sent
  std::string hash_raw;   // the {hash} segment as sent
  bool head = false;      // a HEAD answered as its GET
  bool blocking = false;  // reads a whole file
};

struct HeaderDecision {
  bool matched = false;
  std::optional<Response> reply;
  Route route;
  size_t body_limit = 0;
};

inline constexpr size_t kRefBufferLimit = 2u << 20;    // bytes buffered for a ref upload
inline constexpr size_t kMaxRefBody = 4096;            // a ref upload the handler accepts
inline constexpr size_t kMaxObjectBody = 64u << 20;    // an object upload
inline constexpr size_t kOtherBodyLimit = 2u << 20;    // routes that ignore their body

class Router {
 public:
  // Reads TARNWICK_ADMIN_TOKEN (settings lookup, trimmed; the fallback token in its place) and
  // makes the root where it is missing (a failure is logged, and the writes answer it).
  explicit Router(SyncServerConfig config);

  HeaderDecision on_header(const Header& header) const;
  // A ref PUT waits up to config().ref_lock_wait for the ref's lock, then answers ref_locked().
  Response on_body(const Route& route, const Header& header, std::string body) const;
  // on_body that never waits: a ref PUT whose ref another writer holds locked gives nothing and
  // has written nothing; every other request gets its answer.
  std::optional<Response> try_body(const Route& route, const Header& header,
                                   std::string_view body) const;

  static Response body_too_large(const Route& route);
  static Response body_unreadable(std::string_view reason);
  // 503 with Retry-After: the ref stayed locked by another writer for the whole wait.
  static Response ref_locked();

  const SyncServerConfig& config() const { return config_; }

 private:
  // The answer, or nothing when a ref PUT did not get the ref's lock within `lock_wait`.
  std::optional<Response> answer(const Route& route, const Header& header, std::string_view body,
                                 std::chrono::milliseconds lock_wait) const;

  // The root folder reached by its configured path now, for one request (never held across
  // requests); with `create`, a missing root is made first. Places below it are shown relative
  // to it.
  [[nodiscard]] Result<std::shared_ptr<const commands::git::Folder>> root_folder(bool create) const;
  // Whether nothing, or something other than a folder, stands at the root's path now: what
  // root_folder(false) would answer as missing, told by one stat for a read that found nothing.
  bool root_absent() const;

  SyncServerConfig config_;
  std::optional<std::string> admin_token_;
  // Whether the root's path holds a link, for reads of one file (a hint; see RootLinkHint).
  std::shared_ptr<commands::git::RootLinkHint> root_link_;
};

// The host-independent entry: a Router over `config`.
Router router(const SyncServerConfig& config);

}  // namespace tarnwick::cli::server::sync

namespace tarnwick::cli::http_auth {

// `status` with the header `name: value` and `body` as "text/plain; charset=utf-8". A value that
// cannot stand in a header (bytes 0x00-0x08, 0x0A-0x1F, 0x7F) gives 500 "failed to parse header
// value" instead.
server::sync::Response unauthorized_response(unsigned status, std::string_view name,
                                             std::string_view value, std::string_view body);

}  // namespace tarnwick::cli::http_auth

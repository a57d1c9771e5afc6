#include "cli/http/sync_mount.hpp"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace tarnwick::cli::http {
namespace {

namespace sync = server::sync;

// Between two tries of a ref PUT whose ref is locked; as often as a waiting folder push tries.
constexpr auto kLockRetryStep = std::chrono::milliseconds(10);

// One request of the sync routes, served on the blocking pool. A ref PUT that finds its ref
// locked by another writer waits on a timer of the pool, not on one of its threads, and is tried
// again until it is answered or its wait is over. Kept alive by the task or timer that runs it.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(std::shared_ptr<const sync::Router> routes, std::shared_ptr<mcp::BlockingPool> pool,
          sync::Route route, std::shared_ptr<Request> req, Respond respond)
      : routes_(std::move(routes)),
        pool_(std::move(pool)),
        route_(std::move(route)),
        req_(std::move(req)),
        respond_(std::move(respond)),
        deadline_(std::chrono::steady_clock::now() + routes_->config().ref_lock_wait),
        timer_(pool_->executor()) {}

  // Each try runs as a task of the pool, which keeps an escaping exception in the pool.
  void start() {
    pool_->post([self = shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    bool locked = false;
    Response res = answer_or_500([&]() -> Response {
      if (auto answer = routes_->try_body(route_, req_->base(), req_->body())) {
        return std::move(*answer);
      }
      locked = true;
      return Response{};
    });
    if (!locked) return respond_(std::move(res));
    if (std::chrono::steady_clock::now() >= deadline_) return respond_(sync::Router::ref_locked());
    timer_.expires_after(kLockRetryStep);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      self->start();
    });
  }

  std::shared_ptr<const sync::Router> routes_;
  std::shared_ptr<mcp::BlockingPool> pool_;
  sync::Route route_;
  std::shared_ptr<Request> req_;
  Respond respond_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::steady_timer timer_;
};

}  // namespace

void mount_sync_routes(Router& router, const std::filesystem::path& root,
                       const std::optional<std::string>& auth_token,
                       std::shared_ptr<mcp::BlockingPool> pool,
                       std::chrono::milliseconds ref_lock_wait) {
  auto routes = std::make_shared<const sync::Router>(
      sync::router(sync::SyncServerConfig{root, auth_token, ref_lock_wait}));
  router.mount("/agents", [routes, pool = std::move(pool)](const RequestHeader& header) {
    Admission a;
    sync::HeaderDecision d = routes->on_header(header);
    if (!d.matched) {
      a.reply = empty_response(404);
      return a;
    }
    if (d.reply) {
      a.reply = std::move(*d.reply);
      return a;
    }
    a.body_limit = d.body_limit;
    a.too_large = [route = d.route] { return sync::Router::body_too_large(route); };
    a.unreadable = [](std::string_view reason) { return sync::Router::body_unreadable(reason); };
    // The connection strips the body of a HEAD answer itself and keeps its length, so the
    // handler answers a HEAD as the GET it stands for.
    sync::Route route = d.route;
    route.head = false;
    a.serve = [routes, pool, route](std::shared_ptr<Request> req, Respond respond) {
      std::make_shared<Attempt>(routes, pool, route, std::move(req), std::move(respond))->start();
    };
    return a;
  });
}

}  // namespace tarnwick::cli::http

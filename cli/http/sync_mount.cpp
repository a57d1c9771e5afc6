#include "cli/http/sync_mount.hpp"

#include <utility>

#include "cli/server/sync/router.hpp"

namespace tarnwick::cli::http {

namespace sync = server::sync;

void mount_sync_routes(Router& router, const std::filesystem::path& root,
                       const std::optional<std::string>& auth_token,
                       std::shared_ptr<mcp::BlockingPool> pool) {
  auto routes = std::make_shared<const sync::Router>(sync::router({root, auth_token}));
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
      pool->post([routes, route, req = std::move(req), respond = std::move(respond)] {
        respond(answer_or_500(
            [&] { return routes->on_body(route, req->base(), std::move(req->body())); }));
      });
    };
    return a;
  });
}

}  // namespace tarnwick::cli::http

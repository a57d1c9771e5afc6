/*
 * Maps request paths to handlers. Exact routes hold per-verb entries or one entry for any verb,
 * and prefix mounts are tried in the order added. admit decides from headers alone whether a
 * request is refused, passed, or handed to a mount's Admit. dispatch serves a whole request and
 * makes the same decisions. An exact route always wins over a mount for the same path.
 */
#include "cli/http/router.hpp"

#include <utility>

namespace tarnwick::cli::http {

Guard chain_guards(Guard first, Guard second) {
  return [first = std::move(first),
          second = std::move(second)](const RequestHeader& header) -> std::optional<Response> {
    // The second guard runs only for requests the first lets through.
    if (auto refusal = first(header)) return refusal;
    return second(header);
  };
}

void Router::add(std::string path, bhttp::verb method, Handler handler, Guard guard) {
  // Adding the same path and verb again replaces the earlier entry.
  routes_[std::move(path)].methods[method] = Entry{std::move(handler), std::move(guard)};
}

void Router::add_any(std::string path, Handler handler, Guard guard) {
  routes_[std::move(path)].any = Entry{std::move(handler), std::move(guard)};
}

void Router::mount(std::string prefix, Handler handler, uint64_t body_limit) {
  // A handler mount has no Admit, so admit passes its requests and dispatch calls the handler
  // directly.
  mounts_.push_back(Mount{std::move(prefix), std::move(handler), body_limit, nullptr});
}

void Router::mount(std::string prefix, Admit admit) {
  mounts_.push_back(Mount{std::move(prefix), nullptr, kMaxBodyBytes, std::move(admit)});
}

void Router::merge(Router other) {
  for (auto& [path, route] : other.routes_) {
    auto& mine = routes_[path];
    // The other router's entries overwrite ours for the same path and verb. Its mounts go after
    // ours, so ours are tried first.
    for (auto& [verb, entry] : route.methods) mine.methods[verb] = std::move(entry);
    if (route.any) mine.any = std::move(route.any);
  }
  for (auto& m : other.mounts_) mounts_.push_back(std::move(m));
}

const Router::Mount* Router::find_mount(std::string_view path) const {
  for (const auto& m : mounts_) {
    // The prefix must end at a path boundary: "/api" matches "/api" and "/api/x" but not "/apix".
    if (path.substr(0, m.prefix.size()) != m.prefix) continue;
    if (path.size() == m.prefix.size() || path[m.prefix.size()] == '/') return &m;
  }
  return nullptr;
}

uint64_t Router::body_limit(std::string_view path) const {
  if (const Mount* m = find_mount(path)) return m->body_limit;
  return kMaxBodyBytes;
}

const Router::Entry* Router::find_entry(const Route& route, bhttp::verb method) {
  // An any-verb entry takes precedence over every per-verb entry of the path.
  if (route.any) return &*route.any;
  // HEAD falls back to the GET entry when the route has no HEAD entry of its own.
  if (method == bhttp::verb::head && !route.methods.count(method)) method = bhttp::verb::get;
  const auto it = route.methods.find(method);
  return it == route.methods.end() ? nullptr : &it->second;
}

std::optional<Response> Router::refusal(const Route& route, const RequestHeader& header) {
  const Entry* entry = find_entry(route, header.method());
  if (entry == nullptr) {
    std::string allow;
    for (const auto& [verb, e] : route.methods) {
      if (!allow.empty()) allow += ", ";
      allow += std::string(bhttp::to_string(verb));
      // Because find_entry serves HEAD through GET, a route with only GET answers with "Allow:
      // GET, HEAD".
      if (verb == bhttp::verb::get && !route.methods.count(bhttp::verb::head)) allow += ", HEAD";
    }
    Response res = empty_response(405);
    res.set(bhttp::field::allow, allow);
    return res;
  }
  // The guard is consulted only once a method matches, so a 405 comes before any guard's refusal.
  if (entry->guard) return entry->guard(header);
  return std::nullopt;
}

std::optional<Admission> Router::admit(const RequestHeader& header) const {
  const std::string_view target(header.target().data(), header.target().size());
  // Routes match the raw path without its query; nothing is decoded or normalised.
  const std::string_view path = target.substr(0, target.find('?'));
  const auto refused = [](Response res) {
    Admission a;
    a.reply = std::move(res);
    return a;
  };
  if (auto it = routes_.find(path); it != routes_.end()) {
    if (auto res = refusal(it->second, header)) return refused(std::move(*res));
    return std::nullopt;
  }
  const Mount* m = find_mount(path);
  if (m == nullptr) return refused(empty_response(404));
  if (!m->admit) return std::nullopt;
  return m->admit(header);
}

void Router::dispatch(RequestPtr request, Respond respond) const {
  const std::string_view path = request_path(*request);
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    if (const Mount* m = find_mount(path)) {
      if (!m->admit) {
        m->handler(std::move(request), std::move(respond));
        return;
      }
      // A request that is already whole (no connection in between) goes through the same
      // decisions as one read from a socket.
      Admission a = m->admit(*request);
      if (a.reply) {
        respond(std::move(*a.reply));
      } else if (request->body().size() > a.body_limit) {
        respond(a.too_large());
      } else {
        a.serve(std::make_shared<Request>(*request), std::move(respond));
      }
      return;
    }
    respond(empty_response(404));
    return;
  }
  // A whole request meets its route's decisions here; one read from a connection met them at
  // its headers.
  const Route& route = it->second;
  if (auto res = refusal(route, *request)) {
    respond(std::move(*res));
    return;
  }
  // refusal() returned nothing, which happens only after find_entry found an entry, so this
  // pointer is not null.
  find_entry(route, request->method())->handler(std::move(request), std::move(respond));
}

}  // namespace tarnwick::cli::http

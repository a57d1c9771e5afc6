// The route table of the HTTP service: exact paths, a GET route also answering HEAD, 405 with
// "Allow" for another method on a known path, 404 with an empty body for any other path, and
// mounted prefixes (the sync routes) that take every path below them. A route's guards decide
// from the headers, before its body is read. Built once before serving; read-only and safe from
// any thread afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/http/message.hpp"

namespace tarnwick::cli::http {

// Largest request body, unless a mount names its own.
inline constexpr uint64_t kMaxBodyBytes = 4 * 1024 * 1024;

// What a mount decides from a request's headers alone, before any of its body is read.
struct Admission {
  // Set: the answer, sent without reading the body.
  std::optional<Response> reply;
  uint64_t body_limit = kMaxBodyBytes;
  // The answers to a body past body_limit and to one that cannot be read whole.
  std::function<Response()> too_large;
  std::function<Response(std::string_view reason)> unreadable;
  // Serves the request once its body is in; the request is the handler's to take apart.
  std::function<void(std::shared_ptr<Request>, Respond)> serve;
};
using Admit = std::function<Admission(const RequestHeader& header)>;

// `first`, then `second` when the first lets the request pass.
Guard chain_guards(Guard first, Guard second);

class Router {
 public:
  // `method` and, for GET, HEAD too; `guard`, when set, checks the request first.
  void add(std::string path, bhttp::verb method, Handler handler, Guard guard = nullptr);
  // Every method; the handler answers the ones it does not serve itself.
  void add_any(std::string path, Handler handler, Guard guard = nullptr);
  // `prefix` itself and every path below it ("prefix/..."), with their own body limit.
  void mount(std::string prefix, Handler handler, uint64_t body_limit);
  // `prefix` and every path below it, decided at the headers by `admit` (its own limits and
  // refusals) and served by what it returns.
  void mount(std::string prefix, Admit admit);
  // Adds the other router's routes; the paths must not overlap.
  void merge(Router other);

  void dispatch(RequestPtr request, Respond respond) const;
  // The body limit of the route that serves `path`.
  uint64_t body_limit(std::string_view path) const;
  // What is decided from the headers alone: the admitting mount's decision for a path below it;
  // for an exact route its guard's refusal or 405, for a path no route names 404, as a reply;
  // nothing when the route's handler is to see the whole request.
  std::optional<Admission> admit(const RequestHeader& header) const;

 private:
  struct Entry {
    Handler handler;
    Guard guard;
  };
  struct Route {
    std::map<bhttp::verb, Entry> methods;
    std::optional<Entry> any;
  };
  // The entry serving `method` (HEAD falls back to GET); null when the route has none.
  static const Entry* find_entry(const Route& route, bhttp::verb method);
  // 405 with "Allow" when no entry serves the method, else the entry's guard's refusal.
  static std::optional<Response> refusal(const Route& route, const RequestHeader& header);
  struct Mount {
    std::string prefix;
    Handler handler;
    uint64_t body_limit;
    Admit admit;
  };
  const Mount* find_mount(std::string_view path) const;

  std::map<std::string, Route, std::less<>> routes_;
  std::vector<Mount> mounts_;
};

}  // namespace tarnwick::cli::http

/*
 * Builds the service's HTTP/1.1 responses and splits a request target into path and query.
 * answer_or_500 runs a handler's work and turns any exception escaping it into a response, so a
 * failing handler still answers.
 */
#include "cli/http/message.hpp"

#include <exception>
#include <new>

#include "core/util/log.hpp"

namespace tarnwick::cli::http {

Response text_response(unsigned status, std::string_view body) {
  // 11 is Beast's encoding of HTTP/1.1.
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, bsv(kTextPlain));
  res.body() = std::string(body);
  return res;
}

Response empty_response(unsigned status) {
  return Response{static_cast<bhttp::status>(status), 11};
}

Response json_response(std::string body) {
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, bsv(kJson));
  res.body() = std::move(body);
  return res;
}

Response no_memory_response() {
  Response res = text_response(503, "Service Unavailable: not enough memory to take this request");
  res.set(bhttp::field::retry_after, "1");
  return res;
}

Response answer_or_500(const std::function<Response()>& work) {
  // The 503 is built after the catch handler has exited, so the caught bad_alloc is no longer live
  // while the log line and response allocate.
  bool no_memory = false;
  try {
    return work();
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (const std::exception& e) {
    try {
      // Every log call is wrapped, since an exception thrown by logging would escape and leave the
      // request unanswered.
      log::error("tarnwick_cli::http", "request handler failed", {{"error", e.what()}});
    } catch (...) {  // logging allocates too
    }
  } catch (...) {
    try {
      log::error("tarnwick_cli::http", "request handler failed");
    } catch (...) {
    }
  }
  if (no_memory) {
    try {
      log::error("tarnwick_cli::http", "request handler failed", {{"error", "out of memory"}});
    } catch (...) {
    }
    return no_memory_response();
  }
  return text_response(500, "internal error");
}

std::string_view request_path(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  // "/a?b?c" gives the path "/a" and, below, the query "b?c".
  return target.substr(0, target.find('?'));
}

std::string_view request_query(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace tarnwick::cli::http

#include "cli/http/message.hpp"

#include <exception>

#include "core/util/log.hpp"

namespace tarnwick::cli::http {

Response text_response(unsigned status, std::string_view body) {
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

Response answer_or_500(const std::function<Response()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    log::error("tarnwick_cli::http", "request handler failed", {{"error", e.what()}});
  } catch (...) {
    log::error("tarnwick_cli::http", "request handler failed");
  }
  return text_response(500, "internal error");
}

std::string_view request_path(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

std::string_view request_query(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace tarnwick::cli::http

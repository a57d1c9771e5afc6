// One blocking HTTP request of any method over libcurl, for peers whose answers are untrusted:
// http and https only, TLS verified, no redirects (a 3xx is an answer like any other status), an
// overall time limit and a cap on the body as it arrives. Safe from any thread; nothing is kept
// between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::net {

struct Request {
  std::string method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string url;
  std::optional<std::string> bearer;  // "Authorization: Bearer <bearer>" when present
  std::optional<std::string> body;    // sent as it is, without a content type
  std::vector<std::string> headers;   // further "Name: value" lines, sent as they are
  size_t max_body = 64u << 20;        // a 2xx body past this is not read (too_large)
  std::chrono::milliseconds timeout{30000};
};

// Error bodies are kept up to this many bytes (enough for any message that quotes them).
inline constexpr size_t kMaxErrorBody = 64u << 10;

struct Response {
  long status = 0;
  std::string body;         // a 2xx body whole; otherwise its first kMaxErrorBody bytes
  bool too_large = false;   // a 2xx body (or its announced length) exceeded max_body
};

// Sends the request and reads the answer. No answer (refused, unresolved, TLS, timeout, an
// unsupported scheme, a body cut short) is an error: kTimeout for the limit, kNetwork otherwise.
// A bearer or a further header holding control characters is refused (kInvalidArgument) before
// anything is sent.
[[nodiscard]] Result<Response> send(const Request& request);

}  // namespace tarnwick::net

/*
 * Sends one general HTTP request through a fresh libcurl easy handle, with a method, headers, an
 * optional body, a timeout and a body cap chosen by the caller; the handle is neither pooled nor
 * redirected. The bearer token and header lines are checked for control characters first. The
 * handle is then configured and run, and the libcurl code, the status and too_large decide between
 * a Response and an error. Unlike BodySink in http_client.cpp, this write_body keeps the start of
 * a non-2xx body.
 */
#include "core/net/request.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "core/net/http_client.hpp"

namespace tarnwick::net {
namespace {

// Gives write_body the handle for reading the status, the response to fill, and the cap for 2xx
// bodies.
struct Sink {
  CURL* handle;
  Response* response;
  size_t max_body;
};

size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  const size_t n = size * nmemb;
  std::string& body = sink->response->body;
  // room is what is left of the kMaxErrorBody allowance, and min keeps the subtraction from
  // wrapping below zero. Once a chunk does not fit, the part that fits is kept and returning 0
  // stops the transfer.
  if (status < 200 || status > 299) {
    // Only the start of an error body is ever quoted; an endless one is cut here.
    const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, body.size());
    body.append(data, std::min(room, n));
    return room >= n ? n : 0;
  }
  // On this stop send returns the response with too_large set and an empty body.
  if (body.size() + n > sink->max_body) {
    sink->response->too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& h) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

Result<Response> send(const Request& request) {
  // Checked before any handle is made; a CR or LF would split a header line.
  if (request.bearer && has_control_chars(*request.bearer)) {
    return Error(ErrorCode::kInvalidArgument, "bearer token contains control characters");
  }
  for (const std::string& line : request.headers) {
    if (has_control_chars(line)) {
      return Error(ErrorCode::kInvalidArgument, "request header contains control characters");
    }
  }
  TW_ASSIGN_OR_RETURN(CurlEasy easy, CurlEasy::create());
  CURL* h = static_cast<CURL*>(easy.get());

  HeaderList headers;
  // Empty "Name:" lines tell libcurl to drop its default Expect, Content-Type and Accept headers.
  bool ok = headers.add("Expect:") && headers.add("Content-Type:") && headers.add("Accept:");
  if (request.bearer) ok = ok && headers.add("Authorization: Bearer " + *request.bearer);
  for (const std::string& line : request.headers) ok = ok && headers.add(line);
  // One failed append sets ok to false, and the && chain skips every later append.
  if (!ok) return Error(ErrorCode::kInternal, "out of memory building request headers");

  Response response;
  Sink sink{h, &response, request.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long long timeout_ms = request.timeout.count();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx comes back as a response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Clamped to at least 1 ms, because a zero or negative value would mean no limit to libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::clamp<long long>(timeout_ms, 1, LONG_MAX)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Lets libcurl refuse a body whose announced length is over max_body; write_body catches bodies
  // sent without a length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // GET is libcurl's default; HEAD needs NOBODY so that libcurl does not wait for a body.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The body must outlive the perform call, since POSTFIELDS is not copied.
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  const bool success = response.status >= 200 && response.status <= 299;
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    // The announced length alone was over the cap.
    if (success) response.too_large = true;
    response.body.clear();
    return response;
  }
  // write_body's cap stop also ends in CURLE_WRITE_ERROR, so the flag is checked before rc.
  if (response.too_large) {
    response.body.clear();
    return response;
  }
  // A non-2xx error body that outgrew kMaxErrorBody also ends in a write error, yet it is returned
  // as a response with the cut body kept; status 0 means no reply came, so that case stays an
  // error.
  if (rc == CURLE_WRITE_ERROR && !success && response.status != 0) return response;
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kNetwork,
                 fmt::format("error sending request for url ({}): {}", redact_url(request.url),
                             detail));
  }
  return response;
}

}  // namespace tarnwick::net

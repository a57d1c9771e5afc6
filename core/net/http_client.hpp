// Outbound HTTP over libcurl: http and https only (redirects too), at most 5 redirects, TLS
// verified, credentials never sent to another host. An HttpClient may be shared by threads; it
// keeps idle handles so that its requests reuse connections. A CurlEasy, and a PendingPost,
// belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::net {

// Owns one libcurl easy handle.
class CurlEasy {
 public:
  [[nodiscard]] static Result<CurlEasy> create();
  CurlEasy(CurlEasy&& other) noexcept;
  CurlEasy& operator=(CurlEasy&& other) noexcept;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  ~CurlEasy();

  void* get() const { return handle_; }  // the CURL*

 private:
  explicit CurlEasy(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // read only for a 2xx status
};

class HttpClient;

// A POST begun by HttpClient::start_post: the request is on its way while the caller does other
// work, and finish() waits for the reply. Dropping one that was not finished abandons the
// exchange (its connection is closed).
class PendingPost {
 public:
  PendingPost(PendingPost&&) noexcept;
  PendingPost& operator=(PendingPost&&) noexcept;
  PendingPost(const PendingPost&) = delete;
  PendingPost& operator=(const PendingPost&) = delete;
  ~PendingPost();

  // The reply, exactly as post_json gives it; once only (later calls are an internal error).
  [[nodiscard]] Result<HttpResponse> finish();

  struct State;

 private:
  friend class HttpClient;
  explicit PendingPost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  // `timeout` bounds each request from connecting until the body is read; zero means none.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as application/json with "authorization: Bearer <bearer_key>". A transport
  // failure is an error (kTimeout for the time limit, kNetwork otherwise); any status is a
  // response, whose body is left unread unless the status is 2xx. A key holding control
  // characters is refused (kInvalidArgument) before anything is sent.
  [[nodiscard]] Result<HttpResponse> post_json(const std::string& url, std::string_view bearer_key,
                                               const std::string& body) const;

  // post_json in two steps: sends the request (as far as it goes without waiting) and returns;
  // PendingPost::finish() then waits for the reply. The time limit runs from this call. These
  // exchanges keep connections of their own, apart from post_json's. The client must outlive
  // the PendingPost.
  [[nodiscard]] PendingPost start_post(std::string url, std::string_view bearer_key,
                                       std::string body) const;

  // A libcurl multi handle with its one easy handle; the multi handle keeps the connections.
  struct Slot;

 private:
  friend class PendingPost;
  void put_back(std::unique_ptr<Slot> slot) const;

  std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;
  mutable std::vector<CurlEasy> idle_;                    // guarded by mu_
  mutable std::vector<std::unique_ptr<Slot>> idle_slots_;  // guarded by mu_
};

// "429 Too Many Requests"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long status);

// The URL without user:password and without query and fragment, fit for messages.
std::string redact_url(std::string_view url);

// True when `s` holds a C0 control character or DEL (CR, LF, NUL, TAB, ...).
bool has_control_chars(std::string_view s);

}  // namespace tarnwick::net

/*
 * Sends JSON POSTs over libcurl in two ways: a blocking call (post_json), or a start now and
 * finish later (start_post, then PendingPost::finish), and it also formats statuses and URLs for
 * messages. Both ways share the same helpers: configure sets the options, add_headers builds the
 * fixed header set, BodySink and write_body read a capped body and only a 2xx one, and outcome
 * turns libcurl's code and the sink's flags into a Result. Handles are pooled under mu_. post_json
 * reuses bare easy handles from idle_, and start_post reuses multi-plus-easy Slots from
 * idle_slots_. A handle goes back to its pool only when its exchange completed or was stopped on a
 * non-2xx status.
 */
#include "core/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace tarnwick::net {
namespace {

// Passed to CURLOPT_MAXREDIRS; one redirect more than this ends the exchange with a libcurl error,
// which outcome reports as kNetwork.
constexpr long kMaxRedirects = 5;
// 64 MiB, that is 64 × 1,048,576 = 67,108,864 bytes; a 2xx body growing past this stops the
// transfer.
constexpr size_t kMaxBodyBytes = 64u << 20;

// Runs curl_global_init once per process through a function-local static, whose initialization C++
// makes thread-safe; CurlEasy::create calls it before each handle so no caller needs a setup step.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Per-exchange state for write_body. The handle lets the callback read the status, and body
// receives 2xx data. The two flags tell outcome why the transfer stopped, because libcurl itself
// reports only a write error.
struct BodySink {
  CURL* handle;
  std::string* body;
  bool status_rejected = false;
  bool too_large = false;
};

// libcurl write callback; returning anything other than the byte count offered makes libcurl abort
// the transfer with CURLE_WRITE_ERROR, so each early return sets a flag first.
size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // Callers report the status alone; no need to download what they would not read.
    sink->status_rejected = true;
    return 0;
  }
  const size_t n = size * nmemb;
  // Example: with 67,000,000 bytes held, a 200,000-byte chunk gives 67,200,000, over 67,108,864,
  // so none of the chunk is kept and the transfer stops.
  if (sink->body->size() + n > kMaxBodyBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Owns a curl_slist and frees it when it leaves scope; add keeps the old head when
// curl_slist_append returns null, so a failed append leaks nothing.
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

// A null from curl_easy_init becomes kInternal rather than a CurlEasy holding nothing.
Result<CurlEasy> CurlEasy::create() {
  global_init();
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error(ErrorCode::kInternal, "could not create an HTTP client handle");
  return CurlEasy(h);
}

// The moved-from object is left with a null handle, so its destructor does nothing.
CurlEasy::CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The self-check keeps a self-move from cleaning up the handle it would then keep.
CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CurlEasy::~CurlEasy() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

namespace {

// The options of one POST; every pointer must stay valid until the exchange ends.
void configure(CURL* h, const std::string& url, const curl_slist* headers,
               const std::string& body, BodySink* sink, char* errbuf,
               std::chrono::milliseconds timeout) {
  const long long timeout_ms = timeout.count();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits both the first URL and every redirect target to http and https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from sending its own authentication to a host reached by a redirect.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Stops libcurl from using signals for timeouts, which a process that runs handles on several
  // threads needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A zero or negative timeout becomes 0, which libcurl reads as no limit; a larger one is clamped
  // to LONG_MAX because the option takes a long, which is 32 bits on some platforms.
  curl_easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      timeout_ms > 0 ? static_cast<long>(std::min<long long>(timeout_ms, LONG_MAX)) : 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so body must outlive the exchange; the explicit size sends a
  // body that holds NUL bytes in full.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

// The bare "Expect:" line removes libcurl's Expect: 100-continue, so a large body is sent without
// waiting for the server; the && chain stops at the first failed append.
bool add_headers(HeaderList& headers, std::string_view bearer_key) {
  return headers.add("authorization: Bearer " + std::string(bearer_key)) &&
         headers.add("content-type: application/json") && headers.add("Expect:");
}

// The outcome of an exchange that ended with `rc`.
Result<HttpResponse> outcome(CURLcode rc, const BodySink& sink, HttpResponse& response,
                             const char* errbuf, const std::string& url) {
  // Checked before rc because a status stop also ends in CURLE_WRITE_ERROR; such an exchange is a
  // normal response with its partial body cleared.
  if (sink.status_rejected) {
    response.body.clear();
    return std::move(response);
  }
  // Also checked before rc, since the size stop surfaces as CURLE_WRITE_ERROR too.
  if (sink.too_large) {
    return Error(ErrorCode::kNetwork,
                 fmt::format("error reading response from {}: body larger than {} bytes",
                             redact_url(url), kMaxBodyBytes));
  }
  if (rc != CURLE_OK) {
    // libcurl's error buffer holds more specific text when it wrote any; otherwise the generic
    // text for the code is used.
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kNetwork,
                 fmt::format("error sending request for url ({}): {}", redact_url(url), detail));
  }
  // Keeps the 2xx-only body rule for replies that ended without write_body stopping them.
  if (response.status < 200 || response.status > 299) response.body.clear();
  return std::move(response);
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view bearer_key,
                                           const std::string& body) const {
  // Refused before any handle is taken; a CR or LF in the key would split the header line.
  if (has_control_chars(bearer_key)) {
    return Error(ErrorCode::kInvalidArgument, "API key contains control characters");
  }
  // A pooled handle is taken under the lock, but the exchange runs unlocked, so threads can post
  // at the same time.
  std::optional<CurlEasy> easy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      easy.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  if (!easy) {
    TW_ASSIGN_OR_RETURN(CurlEasy fresh, CurlEasy::create());
    easy.emplace(std::move(fresh));
  }
  CURL* h = static_cast<CURL*>(easy->get());
  // A pooled handle still carries options from its last use; the reset clears them before
  // configure sets them all again.
  curl_easy_reset(h);

  HeaderList headers;
  if (!add_headers(headers, bearer_key)) {
    return Error(ErrorCode::kInternal, "out of memory building request headers");
  }

  HttpResponse response;
  // sink and errbuf live in this stack frame, which is why the handle is reset below before it can
  // be pooled.
  BodySink sink{h, &response.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  configure(h, url, headers.list, body, &sink, errbuf, timeout_);

  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no reply arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle must not keep pointers into this frame once it goes back to the idle list;
  // a reset keeps its connection cache.
  curl_easy_reset(h);

  Result<HttpResponse> result = outcome(rc, sink, response, errbuf, url);
  // Any other failure leaves easy to go out of scope, and CurlEasy's destructor cleans the handle
  // up instead of pooling it.
  if (rc == CURLE_OK || sink.status_rejected) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(*easy));
  }
  return result;
}

// added records whether the easy handle is inside multi, so the destructor removes it before
// cleaning up multi.
struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CurlEasy easy;
  bool added = false;  // the easy handle is in the multi handle

  explicit Slot(CurlEasy e) : easy(std::move(e)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    // Taking the handle out mid-exchange abandons it; its connection is closed.
    if (added) curl_multi_remove_handle(multi, easy.get());
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Holds every buffer the running handle points at (url, body, headers, sink, errbuf); it sits on
// the heap behind state_, so moving the PendingPost leaves those pointers valid.
struct PendingPost::State {
  const HttpClient* owner = nullptr;
  std::string url;
  std::string body;
  HeaderList headers;
  HttpResponse response;
  BodySink sink{nullptr, nullptr};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::optional<Result<HttpResponse>> early;  // failed before anything was sent
  // Set by the first finish call, so a second call is refused.
  bool finished = false;
  // Last, so that an abandoned exchange leaves the multi handle before what it points at goes.
  std::unique_ptr<HttpClient::Slot> slot;
};

PendingPost::PendingPost(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingPost::PendingPost(PendingPost&&) noexcept = default;
PendingPost& PendingPost::operator=(PendingPost&&) noexcept = default;
PendingPost::~PendingPost() = default;

// Called by PendingPost::finish through State::owner, which is why the client must outlive the
// PendingPost.
void HttpClient::put_back(std::unique_ptr<Slot> slot) const {
  std::lock_guard<std::mutex> lock(mu_);
  idle_slots_.push_back(std::move(slot));
}

PendingPost HttpClient::start_post(std::string url, std::string_view bearer_key,
                                   std::string body) const {
  auto state = std::make_unique<PendingPost::State>();
  state->owner = this;
  state->url = std::move(url);
  state->body = std::move(body);
  // Each early failure still returns a PendingPost; the error waits in early until finish hands it
  // out.
  const auto fail = [&](Error error) {
    state->early.emplace(std::move(error));
    return PendingPost(std::move(state));
  };
  if (has_control_chars(bearer_key)) {
    return fail(Error(ErrorCode::kInvalidArgument, "API key contains control characters"));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_slots_.empty()) {
      state->slot = std::move(idle_slots_.back());
      idle_slots_.pop_back();
    }
  }
  // A fresh Slot gets its own multi handle; if curl_multi_init fails, multi stays null and the
  // Slot's destructor skips it.
  if (!state->slot) {
    auto fresh = CurlEasy::create();
    if (!fresh.ok()) return fail(std::move(fresh).error());
    state->slot = std::make_unique<Slot>(std::move(*fresh));
    state->slot->multi = curl_multi_init();
    if (state->slot->multi == nullptr) {
      return fail(Error(ErrorCode::kInternal, "could not create an HTTP client handle"));
    }
  }
  CURL* h = static_cast<CURL*>(state->slot->easy.get());
  curl_easy_reset(h);
  if (!add_headers(state->headers, bearer_key)) {
    return fail(Error(ErrorCode::kInternal, "out of memory building request headers"));
  }
  state->sink = BodySink{h, &state->response.body};
  configure(h, state->url, state->headers.list, state->body, &state->sink, state->errbuf,
            timeout_);
  // On this failure added is still false, so the Slot's destructor does not try to remove the
  // handle.
  if (curl_multi_add_handle(state->slot->multi, h) != CURLM_OK) {
    return fail(Error(ErrorCode::kInternal, "could not start an HTTP exchange"));
  }
  state->slot->added = true;
  // Sends what can be sent now; the reply is read by finish().
  int running = 0;
  (void)curl_multi_perform(state->slot->multi, &running);
  return PendingPost(std::move(state));
}

Result<HttpResponse> PendingPost::finish() {
  // A moved-from PendingPost has no state and is treated like one already read.
  if (!state_ || state_->finished) {
    return Error(ErrorCode::kInternal, "an HTTP exchange was read twice");
  }
  State& st = *state_;
  st.finished = true;
  // An early failure has no Slot to drive.
  if (st.early) return std::move(*st.early);
  HttpClient::Slot& slot = *st.slot;
  CURL* h = static_cast<CURL*>(slot.easy.get());
  CURLcode rc = CURLE_OK;
  bool done = false;
  // libcurl's own clock ends the exchange at the time limit, so the loop ends.
  while (!done) {
    int running = 0;
    // Each pass lets libcurl do the work that is ready, then drains the message queue for this
    // handle's completion record, which carries the transfer's CURLcode.
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Waits up to 1000 ms for socket activity, so the loop sleeps instead of spinning; a poll
    // error falls through to the branch below.
    if (mc == CURLM_OK) mc = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    // On this return the Slot stays in state with added true, so destroying the PendingPost
    // removes and frees it instead of pooling it.
    if (mc != CURLM_OK) {
      // The multi handle itself failed (out of memory, say): the exchange is abandoned.
      return Error(ErrorCode::kNetwork,
                   fmt::format("error sending request for url ({}): {}", redact_url(st.url),
                               curl_multi_strerror(mc)));
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &st.response.status);
  // The handle leaves multi before the reset, and added is cleared so the Slot's destructor does
  // not remove it again.
  curl_multi_remove_handle(slot.multi, h);
  slot.added = false;
  // No pointers into this exchange may stay behind; a reset keeps the connections, which
  // belong to the multi handle.
  curl_easy_reset(h);
  Result<HttpResponse> result = outcome(rc, st.sink, st.response, st.errbuf, st.url);
  // Same pooling rule as post_json; otherwise the Slot stays in state and is freed with the
  // PendingPost.
  if (rc == CURLE_OK || st.sink.status_rejected) st.owner->put_back(std::move(st.slot));
  return result;
}

// Linear scan of the table. {:03} pads to three digits, so 42 gives "042 <unknown status code>".
std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const char* phrase = "<unknown status code>";
  for (const auto& [code, text] : kPhrases) {
    if (code == status) phrase = text;
  }
  return fmt::format("{:03} {}", status, phrase);
}

std::string redact_url(std::string_view url) {
  size_t authority = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    authority = scheme + 3;
  }
  // find_first_of returns npos when nothing matches; npos is larger than size, so min turns it
  // into the end of the string.
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  std::string out(url.substr(0, authority));
  std::string_view host = url.substr(authority, authority_end - authority);
  // rfind is used so that a password holding '@' is removed whole.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  out += host;
  std::string_view rest = url.substr(authority_end);
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  out += rest;
  return out;
}

// Bytes are compared unsigned, so UTF-8 bytes above 0x7F count as ordinary characters.
bool has_control_chars(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace tarnwick::net

// Requests, answers and handlers of the HTTP service. A handler answers exactly once through its
// Respond callback, on any thread; the connection sends the answer on its own strand.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::cli::http {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using RequestHeader = bhttp::request_header<>;
using Response = bhttp::response<bhttp::string_body>;
using RequestPtr = std::shared_ptr<const Request>;
using Respond = std::function<void(Response)>;
using Handler = std::function<void(RequestPtr, Respond)>;
// A check of a request's headers alone: nothing when it may pass, else the refusal, which the
// connection answers before reading any of the body.
using Guard = std::function<std::optional<Response>(const RequestHeader&)>;

// Beast's own string view from a standard one.
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// Status with a one-line text body ("text/plain; charset=utf-8").
Response text_response(unsigned status, std::string_view body);
// Status with an empty body and no content type.
Response empty_response(unsigned status);
// 200 with a JSON body ("application/json").
Response json_response(std::string body);

// `work`'s answer; an exception escaping it becomes 500 "internal error", a failed allocation
// no_memory_response() (both logged), so a request is always answered.
Response answer_or_500(const std::function<Response()>& work);
// 503 "Service Unavailable: not enough memory to take this request" with Retry-After: 1, the
// answer to a request that failed for want of memory.
Response no_memory_response();

// The request's path: its target up to the first "?".
std::string_view request_path(const Request& request);
// The text after the first "?" of the target, empty when there is none.
std::string_view request_query(const Request& request);

}  // namespace tarnwick::cli::http

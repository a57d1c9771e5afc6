// Bearer-token checks shared by the operator routes and the tenant layer, and the refusal they
// answer with. Stateless; safe from any thread. Tokens never reach a log or an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/http/message.hpp"

namespace tarnwick::cli::http_auth {

// `status` with the header `name: value` and `body` as "text/plain; charset=utf-8". A value that
// cannot stand in a header turns the answer into 500 naming that fault.
http::Response unauthorized_response(unsigned status, std::string_view name, std::string_view value,
                                     std::string_view body);

// The token of an Authorization header value "Bearer <token>": visible ASCII or tab throughout,
// a scheme of exactly six bytes equal to "bearer" in any case before the first space, the rest
// trimmed of spaces and tabs (possibly empty). Nothing when the value is malformed.
std::optional<std::string_view> bearer_token(std::string_view header_value);

// The first Authorization header's token, as bearer_token() reads it.
std::optional<std::string_view> request_bearer(const http::Request& request);

// Equal length, then every byte compared without an early exit.
bool tokens_equal(std::string_view presented, std::string_view expected);

// Passes requests that present `token` to `next`; answers every other one 401 with
// "WWW-Authenticate: Bearer" and "unauthorized: missing or invalid bearer token".
http::Handler require_bearer(std::string token, http::Handler next);

}  // namespace tarnwick::cli::http_auth

// Bearer-token checks shared by the operator routes and the tenant layer, and the refusal they
// answer with. Stateless; safe from any thread. Tokens never reach a log or an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/http/message.hpp"
#include "cli/server/sync/router.hpp"

namespace tarnwick::cli::http_auth {

// unauthorized_response() comes from the sync routes' library, so every route refuses alike.

// The token of an Authorization header value "Bearer <token>": visible ASCII or tab throughout,
// a scheme of exactly six bytes equal to "bearer" in any case before the first space, the rest
// trimmed of spaces and tabs (possibly empty). Nothing when the value is malformed.
std::optional<std::string_view> bearer_token(std::string_view header_value);

// The first Authorization header's token, as bearer_token() reads it.
std::optional<std::string_view> request_bearer(const http::RequestHeader& request);

// Equal length, then every byte compared without an early exit.
bool tokens_equal(std::string_view presented, std::string_view expected);

// Passes requests that present `token`; refuses every other one 401 with "WWW-Authenticate:
// Bearer" and "unauthorized: missing or invalid bearer token". As a route's guard it decides
// from the headers, so a refused request's body is never read.
http::Guard bearer_guard(std::string token);
// Refuses 401 with "WWW-Authenticate: Bearer" and `refusal` a request that presents no
// well-formed bearer token at all; whether the token is known is left to the layer behind it.
http::Guard bearer_present_guard(std::string refusal);
// `next` behind bearer_guard(), for a handler used outside a router.
http::Handler require_bearer(std::string token, http::Handler next);

}  // namespace tarnwick::cli::http_auth

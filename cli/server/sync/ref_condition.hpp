// Compare-and-set of an agent's ref over HTTP: the ref's entity tag and the If-Match and
// If-None-Match preconditions of a PUT. Free functions, safe from any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::cli::server::sync {

// `"<hash>"`: the (strong) entity tag of a ref that names `hash`.
std::string ref_etag(std::string_view hash);

// Whether the request carries an If-Match or an If-None-Match header.
bool has_preconditions(const boost::beast::http::request_header<>& header);

// Whether the If-Match and If-None-Match headers hold for a ref that names `current` (nothing:
// the ref does not exist yet). If-Match holds for "*" or a list naming the ref's tag (strong
// comparison) and never for an absent ref; If-None-Match holds unless it is "*" and the ref
// exists, or its list names the ref's tag (weak comparison). A header that does not parse does
// not hold. Without either header the request holds.
bool preconditions_hold(const boost::beast::http::request_header<>& header,
                        const std::optional<std::string>& current);

}  // namespace tarnwick::cli::server::sync

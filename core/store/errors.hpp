// The store's fixed error texts: each is a constant prefix followed by the cause's own text.
// Values only; safe from any thread.
#pragma once

#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::store {

// Reading the rows of a query failed.
Error query_failed(const Error& cause);
// The token-index lookup of a keyword search failed.
Error index_query_failed(const Error& cause);
// The recursive cause-chain query failed.
Error cte_query_failed(const Error& cause);
// A seed query of hybrid retrieval failed.
Error seed_query_failed(const Error& cause);
// The strata list of a pattern edge could not be written as JSON.
Error strata_encode_failed(std::string_view cause);
// A stored session vector could not be decoded.
Error embedding_decode_failed(std::string_view cause);
// The polarity judge's reply is not the expected JSON.
Error llm_polarity_parse_failed(std::string_view cause, std::string_view raw);
// The update resolver's reply is not the expected JSON.
Error supersession_parse_failed(std::string_view cause, std::string_view raw);

// A new chunk id clashed four times in a row.
inline constexpr std::string_view kChunkIdCollision = "chunk id collision after 4 retries";

}  // namespace tarnwick::store

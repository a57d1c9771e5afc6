/*
 * Builds the store's error values. Query wrappers keep the cause's code and put a fixed prefix
 * before its text, while parse failures use kParse and may append the raw reply.
 */
#include "core/store/errors.hpp"

#include <fmt/format.h>

namespace tarnwick::store {

namespace {
// For example, a cause whose to_string gives "no such table" becomes "Query failed: no such
// table", with the cause's code kept.
Error prefixed(std::string_view prefix, const Error& cause) {
  return Error(cause.code(), fmt::format("{}{}", prefix, cause.to_string()));
}
}  // namespace

Error query_failed(const Error& cause) { return prefixed("Query failed: ", cause); }
Error index_query_failed(const Error& cause) { return prefixed("index query failed: ", cause); }
Error cte_query_failed(const Error& cause) { return prefixed("CTE query failed: ", cause); }
Error seed_query_failed(const Error& cause) { return prefixed("seed query failed: ", cause); }

Error strata_encode_failed(std::string_view cause) {
  return Error(ErrorCode::kParse, fmt::format("strata encode: {}", cause));
}

Error embedding_decode_failed(std::string_view cause) {
  return Error(ErrorCode::kParse, fmt::format("embedding decode: {}", cause));
}

// The raw reply comes after a newline, so the message spans at least two lines.
Error llm_polarity_parse_failed(std::string_view cause, std::string_view raw) {
  return Error(ErrorCode::kParse, fmt::format("Failed to parse LLM polarity: {}\nRaw: {}", cause, raw));
}

Error supersession_parse_failed(std::string_view cause, std::string_view raw) {
  return Error(ErrorCode::kParse,
               fmt::format("Failed to parse supersession verdict: {}\nRaw: {}", cause, raw));
}

}  // namespace tarnwick::store

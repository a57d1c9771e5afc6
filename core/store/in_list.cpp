/*
 * Builds the "?" lists for SQL IN clauses and binds a span of values to them by position, checking
 * the count first so that no value is bound to a statement of the wrong shape.
 */
#include "core/store/in_list.hpp"

#include <fmt/format.h>

namespace tarnwick::store {

namespace {

Status check_count(const Statement& stmt, size_t given) {
  auto expected = static_cast<size_t>(stmt.parameter_count());
  // A mismatch, such as 2 values for a statement with 3 parameters, is refused before anything is
  // bound.
  if (given == expected) return ok_status();
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given,
                           expected));
}

}  // namespace

std::string placeholder_list(size_t n) {
  std::string out;
  // 2n bytes covers the 2n-1 characters of n marks.
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

Status bind_params(Statement& stmt, std::span<const SqlParam> params) {
  TW_TRY(check_count(stmt, params.size()));
  for (size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i + 1), v); }, params[i]);
  }
  return ok_status();
}

Status bind_text_params(Statement& stmt, std::span<const std::string> params) {
  TW_TRY(check_count(stmt, params.size()));
  for (size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  return ok_status();
}

}  // namespace tarnwick::store

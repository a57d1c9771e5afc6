// Lists of values bound into IN (...) or VALUES lists: duplicates removed (an IN list is a set)
// and the rest cut into pieces that stay below the connection's bound-parameter limit, so a long
// query or a large candidate set never fails the statement. Values only; no thread contract.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/store/sqlite.hpp"

namespace tarnwick::retrieval {

// How many values one statement may bind on `conn`, less `reserved` for its other parameters.
inline size_t bound_value_budget(const store::Connection& conn, size_t reserved) {
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) : 999;
  return cap > reserved + 1 ? cap - reserved : 1;
}

// The distinct values in first-appearance order.
template <class T>
std::vector<T> distinct_in_order(std::span<const T> values) {
  std::vector<T> out;
  std::unordered_set<T> seen;
  out.reserve(values.size());
  for (const T& v : values) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

// Pieces of at most `piece` values, in order.
template <class T>
std::vector<std::span<const T>> pieces_of(std::span<const T> values, size_t piece) {
  std::vector<std::span<const T>> out;
  piece = std::max<size_t>(piece, 1);
  for (size_t i = 0; i < values.size(); i += piece) {
    out.push_back(values.subspan(i, std::min(piece, values.size() - i)));
  }
  return out;
}

}  // namespace tarnwick::retrieval

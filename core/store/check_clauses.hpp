#pragma once

// Reading a table's CHECK clauses from its schema text, for writers that check a column's allowed
// values themselves where the table carries exactly the clauses they know.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace tarnwick::store {

template <size_t N>
bool one_of(const std::string_view (&allowed)[N], std::string_view v) {
  return std::find(std::begin(allowed), std::end(allowed), v) != std::end(allowed);
}

// The clause as the schema writes it: CHECK (column IN ('a','b',...)).
template <size_t N>
std::string check_clause(std::string_view column, const std::string_view (&allowed)[N]) {
  std::string out = "CHECK (";
  out.append(column).append(" IN (");
  for (size_t i = 0; i < N; ++i) out.append(i ? ",'" : "'").append(allowed[i]).append("'");
  return out.append("))");
}

// How many times the word CHECK appears in `sql`, in any case.
inline size_t count_checks(std::string_view sql) {
  size_t n = 0;
  for (size_t i = 0; i + 5 <= sql.size(); ++i) {
    size_t k = 0;
    while (k < 5 && std::tolower(static_cast<unsigned char>(sql[i + k])) == "check"[k]) ++k;
    if (k == 5) ++n;
  }
  return n;
}

}  // namespace tarnwick::store

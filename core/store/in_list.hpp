// IN lists of variable length: "?" marks joined by "," and their values bound in order. Values
// only; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

using SqlParam = std::variant<std::string, int64_t>;

// n marks: "?,?,?" for 3; empty for 0.
std::string placeholder_list(size_t n);

// Binds the values at positions 1..n; the count must equal the statement's parameter count.
[[nodiscard]] Status bind_params(Statement& stmt, std::span<const SqlParam> params);
[[nodiscard]] Status bind_text_params(Statement& stmt, std::span<const std::string> params);

}  // namespace tarnwick::store

// A strict reader for JSON that comes from outside: one value with only white space around it,
// no member name twice in one object, bounded nesting. Pure functions.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::net {

inline constexpr size_t kMaxJsonDepth = 128;

// The parsed value, or a kParse error whose message describes the problem.
[[nodiscard]] Result<nlohmann::json> parse_strict_json(std::string_view text,
                                                       size_t max_depth = kMaxJsonDepth);

// The JSON type of `v` as a reader's message names it: "null", "boolean", "string", ...
std::string json_type_name(const nlohmann::json& v);

// "invalid type: <type>, expected <expected>".
Error invalid_type(const nlohmann::json& v, std::string_view expected);

}  // namespace tarnwick::net

// Shared rules for reading command options: flag recognition, the number forms option values may
// take, and the order in which folder listings are processed. Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli::options {

// An argument of two or more bytes beginning with "--": a flag, or an unknown flag when the
// command has none of that name. Anything else (a lone "-", single-dash words) is positional.
bool looks_like_flag(std::string_view arg);

// An optional leading "+" and one or more ASCII digits that fit the type; nothing else.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
// Why parse_u64 refused `text`, in the integer parser's usual words: "cannot parse integer from
// empty string", "number too large to fit in target type" or "invalid digit found in string".
std::string integer_error(std::string_view text);
// As parse_u64, also accepting one leading "-".
std::optional<int64_t> parse_i64(std::string_view text);
// A 64-bit float in decimal or exponent notation, with an optional sign; no range check.
std::optional<double> parse_f64(std::string_view text);

// Sorts into ascending path order: component by component, each compared bytewise, a path that
// is a prefix of another first. Stable.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace tarnwick::cli::options

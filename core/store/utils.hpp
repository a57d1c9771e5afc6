// Dates named in a text and overlap measures of token lists, used to decide which older
// memories a new one replaces. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::store {

// Every valid calendar date written YYYY-MM-DD in the text with no digit touching it on either
// side; a leading bracketed tag ("[...] ") is skipped first.
std::set<std::string> extract_dates(std::string_view text);

// True when no text is in both sets (an empty set is disjoint from everything).
bool disjoint_string_sets(const std::set<std::string>& a, const std::set<std::string>& b);

// |A ∩ B| / min(|A|, |B|) over the distinct texts of each list; 0 when either list is empty.
double overlap_coefficient(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whole-text "%Y-%m-%d" as midnight UTC in unix seconds; absent when it is no valid date.
std::optional<int64_t> parse_ymd(std::string_view text);
// "%Y-%m-%d" of the UTC day holding `unix_seconds`.
std::string format_ymd(int64_t unix_seconds);

}  // namespace tarnwick::store

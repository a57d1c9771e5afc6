// Removing repeats from a list of strings while keeping their order. Pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace tarnwick::util {

// The distinct strings of `items`, each once at its first occurrence, in order; linear time
// with a set that stays in cache for a text's worth of words.
std::vector<std::string_view> distinct_in_order(const std::vector<std::string_view>& items);

}  // namespace tarnwick::util

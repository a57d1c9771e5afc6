// Character-counted text cuts used by session distillation and the texts it stores. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::extractor {

// The first `n` characters (Unicode scalar values) of `text`, or the whole text when it has n or
// fewer; no mark is added at the cut, and n of 0 gives the empty text.
std::string take_chars(std::string_view text, size_t n);

}  // namespace tarnwick::extractor

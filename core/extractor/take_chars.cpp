/*
 * Copies the first n Unicode characters of the text into an owned string.
 */
#include "core/extractor/take_chars.hpp"

#include "core/util/unicode.hpp"

namespace tarnwick::extractor {

std::string take_chars(std::string_view text, size_t n) {
  return std::string(unicode::take_chars(text, n));
}

}  // namespace tarnwick::extractor

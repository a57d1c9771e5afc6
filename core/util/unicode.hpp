// Unicode over ICU: UTF-8 decoding, character classes, case mapping and cuts that never split a
// character. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value starting at byte `i` and advances `i` past it. A malformed sequence
// decodes as U+FFFD and advances by one byte.
char32_t decode_next(std::string_view s, size_t& i);
// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values.
size_t char_count(std::string_view s);
// The first `n` scalar values (the whole text when it has n or fewer); a prefix of `s`.
std::string_view take_chars(std::string_view s, size_t n);
// The largest character boundary not above `byte_index` (clamped to the size).
size_t floor_char_boundary(std::string_view s, size_t byte_index);
// A text of at most n characters stays whole; a longer one becomes its first max(n,1)-1
// characters followed by "…".
std::string ellipsize(std::string_view s, size_t n);

bool is_alphabetic(char32_t cp);  // the Alphabetic property
bool is_numeric(char32_t cp);     // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);
bool is_whitespace(char32_t cp);  // White_Space
bool is_uppercase(char32_t cp);   // the Uppercase property
bool is_lowercase(char32_t cp);   // the Lowercase property

// Full lower-casing with the root locale ("İ" becomes "i̇").
std::string to_lower(std::string_view s);
// Strips leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

}  // namespace tarnwick::unicode

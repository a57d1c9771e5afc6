/*
 * Decodes UTF-8 by hand and leaves character classes and lower-casing to ICU. valid_seq_len is the
 * single test of well-formedness, so is_valid_utf8, decode_next, floor_char_boundary and, through
 * decode_next, the counting, cutting, trimming and sanitizing functions agree on what one
 * character is, with each malformed byte counting as one U+FFFD. Each classifier and to_lower
 * answer ASCII without ICU. The root case map is created on first use and then shared by all
 * threads.
 */
#include "core/util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tarnwick::unicode {
namespace {

constexpr bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `i`, or 0 when the bytes there are not one.
size_t valid_seq_len(std::string_view s, size_t i) {
  // Callers pass i < s.size(); a byte below 0x80 is a whole character.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 are left out because they could only start two-byte forms of ASCII, so they fall
  // through to the final return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (left >= 2 && is_cont(at(1))) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !is_cont(at(1)) || !is_cont(at(2))) return 0;
    // For example, E0 9F BF would decode to U+07FF, which already fits in two bytes.
    if (b0 == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !is_cont(at(1)) || !is_cont(at(2)) || !is_cont(at(3))) return 0;
    if (b0 == 0xF0 && at(1) < 0x90) return 0;   // overlong
    // For example, F4 90 80 80 would decode to U+110000.
    if (b0 == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes, C0, C1 and F5..FF all end up here.
  return 0;
}


// Malformed bytes become U+FFFD, the same characters decode_next sees.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) append_utf8(out, decode_next(s, i));
  return out;
}

// The root-locale case map; ICU allows concurrent use of a const UCaseMap.
const UCaseMap* root_case_map() {
  // The static initializer runs once even under concurrent first calls; if it throws, the next
  // call tries again.
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) throw std::runtime_error("ICU case map unavailable");
    return m;
  }();
  return map;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = valid_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_next(std::string_view s, size_t& i) {
  // The same precondition holds as for valid_seq_len: i must be below s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const size_t n = valid_seq_len(s, i);
  // Advancing one byte lets the next byte of a broken sequence start a character of its own: E2 82
  // 41 decodes as U+FFFD, U+FFFD, 'A'.
  if (n == 0) {
    ++i;
    return kReplacement;
  }
  char32_t cp = 0;
  // The lead keeps 5, 4 or 3 payload bits and each continuation byte adds 6: C3 A9 gives (0x03 <<
  // 6) | 0x29 = U+00E9.
  switch (n) {
    case 2: cp = b0 & 0x1F; break;
    case 3: cp = b0 & 0x0F; break;
    default: cp = b0 & 0x07; break;
  }
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    // ASCII skips decode_next but counts one character, just as decode_next would.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_next(s, i);
    }
    ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops after n characters or at the end, so n of zero gives an empty prefix.
  for (size_t taken = 0; taken < n && i < s.size(); ++taken) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_next(s, i);
    }
  }
  return s.substr(0, i);
}

size_t floor_char_boundary(std::string_view s, size_t byte_index) {
  if (byte_index >= s.size()) return s.size();
  // Only a well-formed sequence that starts before the index and reaches past it is split by
  // the index; a malformed byte is a character of its own.
  const size_t lowest = byte_index >= 3 ? byte_index - 3 : 0;
  // A sequence has at most four bytes, so its lead lies at most three bytes back. For C3 A9 and
  // index 1, j reaches the lead C3 at 0, n is 2, and 0 + 2 > 1 returns 0.
  for (size_t j = byte_index; j > lowest;) {
    --j;
    if (!is_cont(static_cast<unsigned char>(s[j]))) {
      const size_t n = valid_seq_len(s, j);
      // A malformed lead, or a sequence that ends at or before the index, leaves the index as a
      // boundary.
      return (n != 0 && j + n > byte_index) ? j : byte_index;
    }
  }
  // Only continuation bytes lie within reach, and each one is malformed alone, so the index is
  // already a boundary.
  return byte_index;
}

std::string ellipsize(std::string_view s, size_t n) {
  const std::string_view head = take_chars(s, n);
  if (head.size() == s.size()) return std::string(s);
  // One character is given up for the ellipsis, and max keeps n of zero from wrapping. With n = 3,
  // "abcde" becomes "ab…"; with n = 0, any non-empty text becomes "…".
  std::string out(take_chars(s, std::max<size_t>(n, 1) - 1));
  out += "\xE2\x80\xA6";  // …
  return out;
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  // Letter numbers and other numbers count here as well, not only decimal digits.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  return is_alphabetic(cp) || is_numeric(cp);
}

bool is_whitespace(char32_t cp) {
  // Tab, line feed, vertical tab, form feed and carriage return are the ASCII whitespace
  // characters.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_uppercase(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE) != 0;
}

bool is_lowercase(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE) != 0;
}

std::string to_lower(std::string_view s) {
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Lowering ASCII never changes the length and needs no case map.
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string clean;
  // The cleaned copy lives in `clean`, which must outlive every later use of `s`.
  if (!is_valid_utf8(s)) {
    clean = sanitize(s);
    s = clean;
  }
  // The bound keeps the first buffer (one and a half times the size, plus four) within the int32_t
  // lengths ICU takes.
  if (s.size() > static_cast<size_t>(INT32_MAX / 4)) throw std::length_error("text too long");
  // Full lower-casing can grow a text (U+0130 takes three bytes for two), so retry once with the
  // size ICU asks for.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                             s.data(), static_cast<int32_t>(s.size()), &err);
    // On overflow ICU reports the length it needs in len, and the second pass uses exactly that
    // size.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
    out.resize(static_cast<size_t>(len));
    return out;
  }
  // This is reached only if the second pass overflows as well.
  throw std::runtime_error("lower-casing did not fit");
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_whitespace(decode_next(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Stepping back to the start of the last character removes a multi-byte space such as U+3000
    // whole. A malformed byte decodes as U+FFFD, which is not whitespace, and stops the trim.
    size_t start = floor_char_boundary(s, end - 1);
    size_t next = start;
    if (!is_whitespace(decode_next(s, next))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tarnwick::unicode

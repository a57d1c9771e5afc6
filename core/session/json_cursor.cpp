/*
 * Implements JsonCursor as one forward index i_ over a borrowed string_view. The typed calls
 * (enter_object, next_member, read_string, …) walk records that the caller decodes member by
 * member. read_value and skip_value hand nested values to the recursive parse_value, which either
 * builds an nlohmann value or, given a null output, only validates. Any failure clears ok_ through
 * fail(), and the public entry points test ok_ first, so every later call fails too. depth_ counts
 * the records opened by enter_*, and parse_value starts counting from it, so the max_depth_ bound
 * covers both kinds of nesting.
 */
#include "core/session/json_cursor.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/util/unicode.hpp"

namespace tarnwick::session {
namespace {

// kOnes * c repeats byte c in all eight lanes, and kHighs selects the top bit of each lane.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Bytes that end a plain run inside a string: '"', '\\' and control characters.
inline uint64_t stop_mask(uint64_t w) {
  // The XOR zeroes each lane equal to '"'. The (x - ones) & ~x step then sets the high bit of a
  // zero lane. A borrow can also flag lanes above a real hit, but never lanes below one.
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t zero_q = (quote - kOnes) & ~quote;
  const uint64_t zero_s = (slash - kOnes) & ~slash;
  // A lane below 0x20 wraps when 0x20 is subtracted, which sets its high bit. For example, a tab
  // (0x09) becomes 0xE9. Bytes of 0x80 and above are excluded by ~w.
  const uint64_t ctl = (w - kOnes * 0x20) & ~w;
  return (zero_q | zero_s | ctl) & kHighs;
}

// Index of the first byte of s[i..] that ends a plain run, or s.size().
inline size_t plain_run_end(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t m = stop_mask(w);
    // With a little-endian load the lowest flagged high bit belongs to the earliest stop byte. For
    // example, a quote at p[i+3] sets bit 31, and 31/8 gives i+3. Spurious higher lanes never
    // matter here.
    if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m) / 8);
    i += 8;
  }
  // The last fewer-than-eight bytes are checked one at a time with the same three tests.
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b == '"' || b == '\\' || b < 0x20) return i;
    ++i;
  }
  return n;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void JsonCursor::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++i_;
  }
}

bool JsonCursor::next_is(char c) {
  if (!ok_) return false;
  skip_ws();
  return i_ < s_.size() && s_[i_] == c;
}

// This compares the exact bytes at i_ and does not skip white space, so callers position i_ first.
// A short tail such as "nul" at the end of the text fails.
bool JsonCursor::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return fail();
  i_ += word.size();
  return true;
}

// A next value that is not 'n' returns false without failing, which lets read_optional_string fall
// back to reading a string.
bool JsonCursor::take_null() {
  if (!next_is('n')) return false;
  return literal("null");
}

bool JsonCursor::enter_object() {
  if (!next_is('{')) return fail();
  // With the default max_depth_ of 128, opening the 129th nested record fails.
  if (++depth_ > max_depth_) return fail();
  ++i_;
  first_member_ = true;
  return true;
}

bool JsonCursor::enter_array() {
  if (!next_is('[')) return fail();
  if (++depth_ > max_depth_) return fail();
  ++i_;
  return true;
}

// The caller keeps `first` for each array, so a nested object that resets first_member_ cannot
// disturb the array's comma rule.
bool JsonCursor::next_element(bool& first) {
  if (!ok_) return false;
  skip_ws();
  if (i_ >= s_.size()) return fail();
  if (s_[i_] == ']') {
    ++i_;
    --depth_;
    return false;
  }
  if (!first) {
    if (s_[i_] != ',') return fail();
    ++i_;
  }
  first = false;
  return true;
}

bool JsonCursor::next_member(std::string_view& key) {
  if (!ok_) return false;
  skip_ws();
  if (i_ >= s_.size()) return fail();
  if (s_[i_] == '}') {
    ++i_;
    --depth_;
    // first_member_ is a single flag, not one per level. Clearing it on '}' means the enclosing
    // object's next member must be preceded by a comma.
    first_member_ = false;
    return false;
  }
  if (!first_member_) {
    if (s_[i_] != ',') return fail();
    ++i_;
    skip_ws();
  }
  first_member_ = false;
  if (i_ >= s_.size() || s_[i_] != '"') return fail();
  std::string_view plain;
  if (!scan_string(plain)) return false;
  // scan_string signals an escaped key with a null data pointer, and the key then views key_buf_,
  // which the next scan overwrites. An empty unescaped key still has a non-null pointer.
  if (plain.data() != nullptr) {
    key = plain;
  } else {
    key = key_buf_;
  }
  skip_ws();
  if (i_ >= s_.size() || s_[i_] != ':') return fail();
  ++i_;
  return true;
}

// Fast path: when the first stop byte is the closing quote, the key is a view with no copy.
// Otherwise the prefix is copied into key_buf_ and the escapes are decoded.
bool JsonCursor::scan_string(std::string_view& plain) {
  const size_t start = ++i_;
  const size_t end = plain_run_end(s_, start);
  if (end < s_.size() && s_[end] == '"') {
    plain = s_.substr(start, end - start);
    i_ = end + 1;
    return true;
  }
  plain = std::string_view();
  key_buf_.assign(s_.data() + start, end - start);
  i_ = end;
  while (true) {
    if (i_ >= s_.size()) return fail();
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!parse_escape(key_buf_)) return false;
    } else {
      // A raw byte below 0x20 inside a string is rejected.
      return fail();  // a control character
    }
    const size_t run = plain_run_end(s_, i_);
    key_buf_.append(s_.data() + i_, run - i_);
    i_ = run;
  }
}

bool JsonCursor::parse_string(std::string& out) {
  const size_t start = ++i_;
  size_t end = plain_run_end(s_, start);
  out.assign(s_.data() + start, end - start);
  i_ = end;
  while (true) {
    if (i_ >= s_.size()) return fail();
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail();
    ++i_;
    if (!parse_escape(out)) return false;
    end = plain_run_end(s_, i_);
    out.append(s_.data() + i_, end - i_);
    i_ = end;
  }
}

bool JsonCursor::skip_string() {
  ++i_;
  while (true) {
    i_ = plain_run_end(s_, i_);
    if (i_ >= s_.size()) return fail();
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail();
    ++i_;
    if (i_ >= s_.size()) return fail();
    if (s_[i_] == 'u') {
      // Checked like a decoded one, so that skipping and reading accept the same texts.
      std::string scratch;
      if (!parse_escape(scratch)) return false;
    } else {
      // strchr would match the terminating NUL, so a NUL byte is excluded explicitly.
      if (s_[i_] == '\0' || std::strchr("\"\\/bfnrt", s_[i_]) == nullptr) return fail();
      ++i_;
    }
  }
}

bool JsonCursor::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return fail();
  const char c = s_[i_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail();
  }
  auto hex4 = [&](uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  };
  uint32_t cp = 0;
  if (!hex4(cp)) return fail();
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a lone trailing surrogate
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (s_.substr(i_, 2) != "\\u") return fail();
    i_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  unicode::append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

// A leading '+' is not accepted. Digits are required after '.' and after the exponent mark. After
// a leading '0' the scan stops, so "01" leaves the '1' for the next reader to reject.
bool JsonCursor::parse_number(nlohmann::json* out) {
  const size_t start = i_;
  bool negative = false;
  if (i_ < s_.size() && s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size() || !is_digit(s_[i_])) return fail();
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  bool integral = true;
  bool negative_exp = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    integral = false;
    ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return fail();
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    integral = false;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) negative_exp = s_[i_++] == '-';
    if (i_ >= s_.size() || !is_digit(s_[i_])) return fail();
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  if (out == nullptr) return true;
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  // A negative integer goes to int64 and any other integer to uint64. An integer out of range
  // falls through to double, so 18446744073709551616 becomes about 1.8447e19.
  if (integral) {
    if (negative) {
      int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc()) {
        *out = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc()) {
        *out = v;
        return true;
      }
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  // Out of range with a negative exponent means underflow, stored as a signed zero; for example,
  // 1e-400 becomes 0.0. 1e400 fails the cursor.
  if (r.ec == std::errc::result_out_of_range) {
    if (!negative_exp) return fail();  // too large for a double
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail();
  }
  *out = d;
  return true;
}

JsonCursor::Step JsonCursor::after_item(char close) {
  skip_ws();
  if (i_ < s_.size() && s_[i_] == ',') {
    ++i_;
    return Step::kMore;
  }
  if (i_ < s_.size() && s_[i_] == close) {
    ++i_;
    return Step::kClosed;
  }
  fail();
  return Step::kFailed;
}

// depth is the nesting level of the value's container. A value opened within k records may
// therefore nest max_depth_ - k further levels. depth_ itself is not changed.
bool JsonCursor::parse_value(nlohmann::json* out, size_t depth) {
  skip_ws();
  if (i_ >= s_.size()) return fail();
  const char c = s_[i_];
  switch (c) {
    case '"':
      if (out == nullptr) return skip_string();
      {
        std::string text;
        if (!parse_string(text)) return false;
        *out = std::move(text);
      }
      return true;
    case '{': {
      if (depth + 1 > max_depth_) return fail();
      ++i_;
      if (out) *out = nlohmann::json::object();
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      std::string key;
      while (true) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"') return fail();
        if (out) {
          if (!parse_string(key)) return false;
        } else if (!skip_string()) {
          return false;
        }
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return fail();
        ++i_;
        if (out) {
          nlohmann::json member;
          if (!parse_value(&member, depth + 1)) return false;
          // A repeated name keeps its last value.
          (*out)[key] = std::move(member);
        } else if (!parse_value(nullptr, depth + 1)) {
          return false;
        }
        // kFailed has already cleared ok_, so the loop ends returning false.
        const Step step = after_item('}');
        if (step == Step::kMore) continue;
        return step == Step::kClosed;
      }
    }
    case '[': {
      if (depth + 1 > max_depth_) return fail();
      ++i_;
      if (out) *out = nlohmann::json::array();
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      while (true) {
        if (out) {
          nlohmann::json element;
          if (!parse_value(&element, depth + 1)) return false;
          out->push_back(std::move(element));
        } else if (!parse_value(nullptr, depth + 1)) {
          return false;
        }
        const Step step = after_item(']');
        if (step == Step::kMore) continue;
        return step == Step::kClosed;
      }
    }
    case 't':
      if (!literal("true")) return false;
      if (out) *out = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      if (out) *out = false;
      return true;
    case 'n':
      if (!literal("null")) return false;
      if (out) *out = nullptr;
      return true;
    default:
      if (c == '-' || is_digit(c)) return parse_number(out);
      return fail();
  }
}

bool JsonCursor::read_string(std::string& out) {
  if (!next_is('"')) return fail();
  return parse_string(out);
}

bool JsonCursor::read_optional_string(std::optional<std::string>& out) {
  if (take_null()) {
    out.reset();
    return ok_;
  }
  // take_null fails the cursor on a bad literal such as "nul". Returning here keeps a string read
  // from running on a failed cursor.
  if (!ok_) return false;
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool JsonCursor::read_value(nlohmann::json& out) {
  if (!ok_) return false;
  // Starting from depth_ makes the bound count the records that enter_* already opened.
  return parse_value(&out, depth_);
}

bool JsonCursor::skip_value() {
  if (!ok_) return false;
  return parse_value(nullptr, depth_);
}

bool JsonCursor::at_end() {
  if (!ok_) return false;
  skip_ws();
  return i_ == s_.size();
}

}  // namespace tarnwick::session

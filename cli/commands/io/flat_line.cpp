/*
 * Parses one JSON text line into a FlatLine when it is a single object of scalar members, or loads
 * the members of an already-parsed nlohmann object through assign. read walks the line once,
 * handing each value to string_at or number_at, and refuses anything it cannot settle itself
 * (escaped or non-ASCII keys, duplicate keys, nested values, more than 32 members), so the caller
 * can fall back to the full parser. Members hold offsets rather than pointers: an unescaped string
 * points into the line, a decoded one into scratch_, and text picks between them.
 */
#include "cli/commands/io/flat_line.hpp"

#include <charconv>

namespace tarnwick::cli::commands::io {
namespace {

// More members than this go to the full parser (the duplicate check is quadratic).
constexpr size_t kMaxMembers = 32;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && json_space(s[i])) ++i;
}

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence at `i` (its first byte >= 0x80), or 0.
size_t utf8_length(std::string_view s, size_t i) {
  // Past the end it yields 0, which no continuation range includes, so a sequence cut off by the
  // line's end gives length 0 instead of reading outside the view.
  auto byte = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = byte(0);
  if (in(c, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9; false when fewer than four
// bytes remain or one is not a hex digit.
bool hex4(std::string_view s, size_t i, uint32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[i + k];
    uint32_t v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out << 4 | v;
  }
  return true;
}

// Callers pass only values up to U+10FFFF that are not lone surrogates; 0xE9 becomes C3 A9 and
// 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// A string from the opening quote at `i`; `i` ends past the closing quote. Escapes are decoded
// into the scratch text; raw control characters and malformed UTF-8 are refused, as JSON does.
bool FlatLine::string_at(size_t& i, Member& m) {
  const std::string_view s = line_;
  ++i;
  const size_t start = i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A string without backslashes is scanned once and left as a view into the line; the first
    // backslash ends this loop and switches to the copying loop below.
    if (c == '"' || c == '\\') break;
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  if (i >= s.size()) return false;
  m.kind = Kind::kString;
  if (s[i] == '"') {
    m.at = start;
    m.size = i - start;
    ++i;
    return true;
  }
  // The plain run already scanned is copied first, so the scratch slice holds the whole string;
  // m.at is an offset, so later appends that grow scratch_ leave earlier members valid.
  m.decoded = true;
  m.at = scratch_.size();
  scratch_.append(s.substr(start, i - start));
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      m.size = scratch_.size() - m.at;
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const size_t n = utf8_length(s, i);
      if (n == 0) return false;
      scratch_.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(s, i, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u' || !hex4(s, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return false;
    }
  }
  // Reached only when the line ends inside a string after an escape, with no closing quote.
  return false;
}

// A number in JSON's grammar: integers as signed (negative) or unsigned values while they fit,
// everything else as the nearest double; what cannot be read exactly here is refused.
bool FlatLine::number_at(size_t& i, Member& m) {
  const std::string_view s = line_;
  const size_t start = i;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  bool whole = true;
  if (s[i] == '-') ++i;
  // A leading zero stands alone: in "01" the number ends after "0", and read then refuses the "1"
  // where it expects ',' or '}'.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    whole = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    whole = false;
  }
  const char* first = s.data() + start;
  const char* last = s.data() + i;
  // Integers try an exact type first: "-5" becomes kInt, "5" kUint, and 18446744073709551616, one
  // past the uint64 range, falls through to a double.
  if (whole) {
    if (*first == '-') {
      auto [p, ec] = std::from_chars(first, last, m.i);
      if (ec == std::errc() && p == last) {
        m.kind = Kind::kInt;
        return true;
      }
    } else {
      auto [p, ec] = std::from_chars(first, last, m.u);
      if (ec == std::errc() && p == last) {
        m.kind = Kind::kUint;
        return true;
      }
    }
  }
  // A value outside double's range, such as 1e999, makes from_chars report an error, so the line
  // is refused and left to the full parser.
  auto [p, ec] = std::from_chars(first, last, m.d);
  if (ec != std::errc() || p != last) return false;
  m.kind = Kind::kFloat;
  return true;
}

bool FlatLine::read(std::string_view line) {
  // The new members view `line`, so the caller's buffer must stay alive while find and text are
  // used on them.
  line_ = line;
  keys_.clear();
  scratch_.clear();
  members_.clear();
  const std::string_view s = line;
  size_t i = 0;
  skip_space(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skip_space(s, i);
  if (i < s.size() && s[i] == '}') {
    ++i;
    skip_space(s, i);
    return i == s.size();
  }
  while (true) {
    // Checked before each key, so a 33rd member refuses the line.
    if (i >= s.size() || s[i] != '"' || members_.size() >= kMaxMembers) return false;
    // Keys are plain ASCII without escapes; others go to the full parser.
    const size_t key_start = ++i;
    while (i < s.size() && s[i] != '"') {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    Member m;
    m.key = s.substr(key_start, i - key_start);
    ++i;
    // Duplicate keys refuse the line, so the full parser settles which value counts.
    for (const Member& seen : members_) {
      if (seen.key == m.key) return false;
    }
    skip_space(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skip_space(s, i);
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') {
      if (!string_at(i, m)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number_at(i, m)) return false;
    } else if (s.substr(i, 4) == "true") {
      m.kind = Kind::kBool;
      m.b = true;
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      m.kind = Kind::kBool;
      i += 5;
    } else if (s.substr(i, 4) == "null") {
      m.kind = Kind::kNull;
      i += 4;
    } else {
      return false;
    }
    members_.push_back(m);
    skip_space(s, i);
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      skip_space(s, i);
      continue;
    }
    if (s[i] != '}') return false;
    ++i;
    skip_space(s, i);
    return i == s.size();
  }
}

void FlatLine::assign(const nlohmann::json& object) {
  using nlohmann::json;
  // line_ is emptied because every string here is copied into scratch_ and marked decoded.
  line_ = {};
  keys_.clear();
  // Reserving all keys first keeps keys_ from reallocating, which would move short strings stored
  // inline and leave earlier m.key views dangling.
  keys_.reserve(object.size());
  scratch_.clear();
  members_.clear();
  for (const auto& [key, value] : object.items()) {
    keys_.push_back(key);
    Member m;
    m.key = keys_.back();
    switch (value.type()) {
      case json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        m.kind = Kind::kString;
        m.decoded = true;
        m.at = scratch_.size();
        m.size = text.size();
        scratch_ += text;
        break;
      }
      case json::value_t::number_integer:
        m.kind = Kind::kInt;
        m.i = value.get<int64_t>();
        break;
      case json::value_t::number_unsigned:
        m.kind = Kind::kUint;
        m.u = value.get<uint64_t>();
        break;
      case json::value_t::number_float:
        m.kind = Kind::kFloat;
        m.d = value.get<double>();
        break;
      case json::value_t::boolean:
        m.kind = Kind::kBool;
        m.b = value.get<bool>();
        break;
      case json::value_t::null:
        m.kind = Kind::kNull;
        break;
      // Arrays, objects and any other nlohmann type become kOther with no value.
      default:
        m.kind = Kind::kOther;
    }
    members_.push_back(m);
  }
}

// A linear scan returning the first member with that key, or nullptr.
const FlatLine::Member* FlatLine::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace tarnwick::cli::commands::io

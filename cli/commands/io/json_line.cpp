#include "cli/commands/io/json_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarnwick::cli::commands::io {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;
  size_t i = 0;
  // Whole words at a time while none of their eight bytes needs escaping: a byte below 0x20,
  // a quotation mark or a backslash (bytes from 0x80 count as plain).
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;
    if ((low | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0) break;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

void append_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits in scientific form ("d.ddde-x"), then laid out by exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const e_at = std::find(buf, res.ptr, 'e');
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  size_t n = 0;
  for (; p < e_at; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(e_at[1] == '+' ? e_at + 2 : e_at + 1, res.ptr, exponent);
  if (exponent < -5 || exponent > 15) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char exp_buf[8];
    const auto exp_res = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent);
    out.append(exp_buf, exp_res.ptr);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
    return;
  }
  const auto point = static_cast<size_t>(exponent) + 1;
  if (n <= point) {
    out.append(digits, n);
    out.append(point - n, '0');
    out += ".0";
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  }
}

std::string format_json_float(double v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

void JsonLine::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, k);
  out_.push_back(':');
}

JsonLine& JsonLine::str(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

JsonLine& JsonLine::opt_str(std::string_view k, const std::optional<std::string>& value) {
  if (!value) return null(k);
  return str(k, std::string_view(*value));
}

JsonLine& JsonLine::i64(std::string_view k, int64_t value) {
  key(k);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonLine& JsonLine::i64(std::string_view k, const std::optional<int64_t>& value) {
  if (!value) return null(k);
  return i64(k, *value);
}

JsonLine& JsonLine::u64(std::string_view k, uint64_t value) {
  key(k);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonLine& JsonLine::f64(std::string_view k, double value) {
  key(k);
  append_json_float(out_, value);
  return *this;
}

JsonLine& JsonLine::boolean(std::string_view k, const std::optional<bool>& value) {
  key(k);
  out_ += !value ? "null" : (*value ? "true" : "false");
  return *this;
}

JsonLine& JsonLine::null(std::string_view k) {
  key(k);
  out_ += "null";
  return *this;
}

JsonLine& JsonLine::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

}  // namespace tarnwick::cli::commands::io

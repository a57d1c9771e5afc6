#include "core/util/numfmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace tarnwick::numfmt {
namespace {

// NaN and the infinities are written the same way by every form.
bool special(double v, bool plus, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : (plus ? "+inf" : "inf");
    return true;
  }
  return false;
}

}  // namespace

std::string shortest(double v) {
  std::string out;
  if (special(v, false, out)) return out;
  // The shortest round-trip digits come from the scientific form; they are then laid out
  // without an exponent, padded with zeros (1e23 is "100000000000000000000000", not the exact
  // binary value's digits).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.d1d2d3… × 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string fixed(double v, int decimals) {
  std::string out;
  if (special(v, false, out)) return out;
  if (decimals < 0) decimals = 0;
  // The exact value of a double has at most 1074 fractional and 309 integral digits.
  char buf[1500];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                                 std::min(decimals, 1100));
  out.assign(buf, res.ptr);
  if (decimals > 1100) out.append(static_cast<size_t>(decimals - 1100), '0');
  return out;
}

std::string signed_fixed(double v, int decimals) {
  std::string out;
  if (special(v, true, out)) return out;
  out = fixed(v, decimals);
  if (out.front() != '-') out.insert(out.begin(), '+');
  return out;
}

std::string percent(double fraction) { return fixed(fraction * 100.0, 0); }

uint32_t percent_rounded(double fraction) {
  const double r = std::round(fraction * 100.0);
  if (std::isnan(r) || r <= 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(r);
}

}  // namespace tarnwick::numfmt

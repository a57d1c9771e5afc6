#include "cli/commands/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

namespace tarnwick::cli::options {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // The sign goes back in front of the digits so the most negative value still fits.
  std::string s = negative ? "-" : "";
  s.append(text);
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool component_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    const std::string& x = ai->native();
    const std::string& y = bi->native();
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    const int c = x.compare(y);
    if (c != 0) return c < 0;
  }
  return ai == a.end() && bi != b.end();
}

}  // namespace

bool looks_like_flag(std::string_view arg) { return arg.size() >= 2 && arg.substr(0, 2) == "--"; }

std::optional<uint64_t> parse_u64(std::string_view text) {
  return parse_integer<uint64_t>(text, false);
}

std::string integer_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (all_digits(digits)) return "number too large to fit in target type";
  return "invalid digit found in string";
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  return parse_integer<uint32_t>(text, false);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  return parse_integer<int64_t>(text, true);
}

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  // from_chars would take a second sign after the "+" we removed.
  if (body.empty() || (text.front() == '+' && body.front() == '-')) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The form is valid but the value is out of range: strtod gives the infinity or the
    // (sub)normal/zero that decimal parsing is expected to give.
    const std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

void sort_paths(std::vector<std::filesystem::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), component_less);
}

}  // namespace tarnwick::cli::options

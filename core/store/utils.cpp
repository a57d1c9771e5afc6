/*
 * Parses and formats YYYY-MM-DD dates as unix seconds at midnight UTC, finds such dates in free
 * text, and compares string collections. The date conversions count days in 400-year eras of years
 * that start in March, so the leap day falls at the end of a year. extract_dates validates each
 * candidate through parse_ymd.
 */
#include "core/store/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/util/unicode.hpp"

namespace tarnwick::store {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12; parse_ymd checks the range before calling.
int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Treats January and February as months of the previous year, so the leap day is the last day of
  // its year. Example: 2024-03-01 gives era 5, yoe 24, doy 0, doe 8766 and 19,783 days; 2024-01-15
  // counts as day 320 of year 2023 and gives 19,737.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years, so every era starts on a year divisible by 400.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * month index + 2) / 5 gives the days before that month of the March-based year, e.g.
  // index 10 (January) gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads 1..max_digits digits at `i`; false when there is none.
bool read_number(std::string_view s, size_t& i, size_t max_digits, int64_t& out) {
  // The digit cap also bounds out (at most 9999 for four digits), so it cannot overflow.
  size_t start = i;
  out = 0;
  while (i < s.size() && is_digit(s[i]) && i - start < max_digits) out = out * 10 + (s[i++] - '0');
  return i > start;
}

// Decodes whole code points, so a multi-byte whitespace character is skipped as one.
std::string_view skip_leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!unicode::is_whitespace(unicode::decode_next(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

}  // namespace

std::optional<int64_t> parse_ymd(std::string_view text) {
  size_t i = 0;
  int64_t y = 0, m = 0, d = 0;
  // The year must be exactly four digits; month and day take one or two, so 2024-3-5 is accepted
  // and 2024-03-011 is rejected because text remains.
  if (!read_number(text, i, 4, y) || i != 4) return std::nullopt;
  if (i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!read_number(text, i, 2, m)) return std::nullopt;
  if (i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!read_number(text, i, 2, d) || i != text.size()) return std::nullopt;
  // The range check comes first so days_in_month only sees months 1..12; 2023-02-29 fails and
  // 2024-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<int>(m))) return std::nullopt;
  return days_from_civil(y, static_cast<int>(m), static_cast<int>(d)) * 86400;
}

std::string format_ymd(int64_t unix_seconds) {
  // Floors to the day holding the second: -1 gives day -1, formatted as 1969-12-31, where
  // truncating division would give day 0. The steps below invert days_from_civil: era, day of era,
  // year of era, then the March-based day of year to month and day.
  int64_t z = (unix_seconds >= 0 ? unix_seconds : unix_seconds - 86399) / 86400 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Month indices 10 and 11 are January and February of the next year, hence the +1 on y.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::set<std::string> extract_dates(std::string_view text) {
  std::string_view s = skip_leading_space(text);
  // A bracketed tag is skipped only when a "] " follows it; a date inside the tag, as in
  // "[2024-01-02] note", is not reported.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find("] ");
    if (close != std::string_view::npos) s = skip_leading_space(s.substr(close + 2));
  }
  std::set<std::string> out;
  // Slides a 10-character window over every position; in "due 2024-03-05." the window at 4
  // matches.
  for (size_t i = 0; i + 10 <= s.size(); ++i) {
    std::string_view w = s.substr(i, 10);
    bool shape = true;
    for (size_t k = 0; k < 10 && shape; ++k) {
      shape = (k == 4 || k == 7) ? w[k] == '-' : is_digit(w[k]);
    }
    if (!shape) continue;
    // A digit on either side rejects the window, so 12024-03-05 and 2024-03-051 yield nothing.
    if (i > 0 && is_digit(s[i - 1])) continue;
    if (i + 10 < s.size() && is_digit(s[i + 10])) continue;
    // The set keeps a repeated date once; shape-valid but impossible dates such as 2024-02-30 are
    // dropped here.
    if (parse_ymd(w)) out.emplace(w);
  }
  return out;
}

bool disjoint_string_sets(const std::set<std::string>& a, const std::set<std::string>& b) {
  // Looks each member of the smaller set up in the larger, so the cost follows the smaller size.
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  return std::none_of(small.begin(), small.end(),
                      [&](const std::string& s) { return large.count(s) > 0; });
}

double overlap_coefficient(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  // Views into the lists' strings deduplicate each list. Example: a = {x, y, y}, b = {y, z, w}
  // give distinct sizes 2 and 3 with one shared, so 1 / 2 = 0.5.
  std::unordered_set<std::string_view> sa(a.begin(), a.end());
  std::unordered_set<std::string_view> sb(b.begin(), b.end());
  const auto& small = sa.size() <= sb.size() ? sa : sb;
  const auto& large = sa.size() <= sb.size() ? sb : sa;
  size_t shared = 0;
  for (std::string_view s : small) shared += large.count(s);
  return static_cast<double>(shared) / static_cast<double>(small.size());
}

}  // namespace tarnwick::store

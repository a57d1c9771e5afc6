/*
 * Turns time phrases in a query into a window of unix seconds. The query is lowercased, the clock
 * is read once into a Reference, and a fixed sequence of RE2 patterns is tried in turn. Counted
 * spans such as "last 3 days" or "2 weeks ago" use fixed unit lengths measured back from now.
 * Calendar phrases such as last/this week, month or year, a named month, yesterday or a weekday
 * use UTC midnights built with chrono civil dates. Any overflow or impossible date gives none.
 */
#include "core/retrieval/time_window.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <chrono>
#include <string>

#include "core/util/clock.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::retrieval {
namespace {

namespace chr = std::chrono;

constexpr int64_t kDay = 86400;

// A word's position plus one is the count it names, so "one" gives 1 and "twelve" gives 12.
constexpr std::array<std::string_view, 12> kCountWords = {
    "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
    "twelve"};
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// Units have fixed lengths: a month is 30 days and a year 365, so "last 2 months" reaches back
// 5,184,000 seconds whatever the calendar says.
std::optional<int64_t> unit_seconds(std::string_view unit) {
  if (unit == "day" || unit == "days") return 86400;
  if (unit == "week" || unit == "weeks") return 604800;
  if (unit == "month" || unit == "months") return 2592000;
  if (unit == "year" || unit == "years") return 31536000;
  return std::nullopt;
}

std::optional<int64_t> parse_count(std::string_view text) {
  for (size_t i = 0; i < kCountWords.size(); ++i) {
    if (text == kCountWords[i]) return static_cast<int64_t>(i + 1);
  }
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsing the sign together with the digits keeps INT64_MIN representable.
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  int64_t value = 0;
  // Digits beyond the int64 range make from_chars fail, so an oversized count gives none rather
  // than a wrapped value.
  auto [ptr, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> month_number(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

std::optional<int64_t> weekday_number(std::string_view name) {
  for (size_t i = 0; i < kWeekdays.size(); ++i) {
    if (name == kWeekdays[i]) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

int64_t midnight(chr::sys_days day) {
  return chr::duration_cast<chr::seconds>(day.time_since_epoch()).count();
}

// Midnight UTC of a calendar date, or none when the date does not exist.
std::optional<int64_t> day_start_ts(int64_t year, unsigned month, unsigned day) {
  // chrono::year is built from an int; checking first keeps a far-off year from being truncated
  // into one that looks valid.
  if (year < static_cast<int>(chr::year::min()) ||
      year > static_cast<int>(chr::year::max())) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(static_cast<int>(year)), chr::month(month), chr::day(day)};
  // ok() rejects dates such as February 30 or month 13, which sys_days would otherwise roll into a
  // later date.
  if (!ymd.ok()) return std::nullopt;
  return midnight(chr::sys_days(ymd));
}

// [now - n*u, now] for a span ending now, or none when the arithmetic leaves the 64-bit range.
std::optional<TimeWindow> trailing(int64_t now, int64_t n, int64_t u) {
  int64_t span = 0;
  int64_t start = 0;
  // Both the product and the subtraction are checked, so a count like 10^17 days gives none
  // instead of a wrapped window.
  if (__builtin_mul_overflow(n, u, &span) || __builtin_sub_overflow(now, span, &start)) {
    return std::nullopt;
  }
  return TimeWindow{start, now};
}

struct Reference {
  int64_t now;
  chr::sys_days today;
  int64_t weekday;  // Monday 0 ... Sunday 6
  int64_t year;
  unsigned month;
};

Reference reference_now() {
  const int64_t now = clock::now_unix();
  // floor rather than a truncating cast, so an instant before 1970 still falls on its own calendar
  // day.
  const auto today = chr::floor<chr::days>(chr::sys_seconds(chr::seconds(now)));
  const chr::year_month_day ymd(today);
  const unsigned iso = chr::weekday(today).iso_encoding();  // Monday 1 ... Sunday 7
  // Subtracting one maps ISO's Monday 1 to Sunday 7 onto the 0-based positions of kWeekdays.
  return Reference{now, today, static_cast<int64_t>(iso) - 1, static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month())};
}

// Compiled once, never destroyed, so a detached thread can still parse at process exit.
struct Patterns {
  RE2 last_n{R"((?:past|last|in the last|over the (?:last|past))\s+)"
             R"((\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve))"
             R"(\s+(day|week|month|year)s?)"};
  RE2 past_few{R"(past few (day|week|month|year)s?)"};
  RE2 ago{R"((a|an|\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve))"
          R"(\s+(day|week|month|year)s?\s+ago)"};
  RE2 last_unit{R"(\blast (day|week|month|year)\b)"};
  RE2 past_unit{R"(\bpast (day|week|month|year)\b)"};
  RE2 this_unit{R"(\bthis (day|week|month|year)\b)"};
  RE2 since_year_start{R"(since (?:the )?(?:start|beginning) of (?:the )?year)"};
  RE2 since_month{R"(since (january|february|march|april|may|june|july|august|september|)"
                  R"(october|november|december))"};
  RE2 in_month{R"(\b(?:in|during) (january|february|march|april|may|june|july|august|)"
               R"(september|october|november|december)\b)"};
  RE2 on_weekday{R"((?:last|on|this) (monday|tuesday|wednesday|thursday|friday|saturday|sunday))"};
};

const Patterns& patterns() {
  static const Patterns* const p = new Patterns();
  return *p;
}

std::optional<TimeWindow> last_unit(const Reference& ref, std::string_view unit) {
  if (unit == "week") {
    // Example: on a Wednesday weekday is 2, so monday is this week's Monday midnight; last week is
    // the seven days before it, ending one second earlier.
    const int64_t monday = midnight(ref.today - chr::days(ref.weekday));
    return TimeWindow{monday - 7 * kDay, monday - 1};
  }
  if (unit == "month") {
    // January steps back to December of the previous year; the window ends one second before this
    // month's first midnight.
    const int64_t prev_year = ref.month == 1 ? ref.year - 1 : ref.year;
    const unsigned prev_month = ref.month == 1 ? 12 : ref.month - 1;
    auto start = day_start_ts(prev_year, prev_month, 1);
    auto first_of_this = day_start_ts(ref.year, ref.month, 1);
    if (!start || !first_of_this) return std::nullopt;
    return TimeWindow{*start, *first_of_this - 1};
  }
  if (unit == "year") {
    auto start = day_start_ts(ref.year - 1, 1, 1);
    auto last_day = day_start_ts(ref.year - 1, 12, 31);
    if (!start || !last_day) return std::nullopt;
    // Ends at the last second of December 31 of the previous year.
    return TimeWindow{*start, *last_day + kDay - 1};
  }
  // "day" matches the pattern but ends here, so "last day" yields none.
  return std::nullopt;
}

std::optional<TimeWindow> this_unit(const Reference& ref, std::string_view unit) {
  if (unit == "week") return TimeWindow{midnight(ref.today - chr::days(ref.weekday)), ref.now};
  if (unit == "month") {
    auto start = day_start_ts(ref.year, ref.month, 1);
    if (!start) return std::nullopt;
    return TimeWindow{*start, ref.now};
  }
  if (unit == "year") {
    auto start = day_start_ts(ref.year, 1, 1);
    if (!start) return std::nullopt;
    return TimeWindow{*start, ref.now};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimeWindow> parse_time_window(std::string_view query) {
  // Lowercasing lets the lowercase patterns match "Last Week" or "YESTERDAY".
  const std::string text = unicode::to_lower(query);
  const Reference ref = reference_now();
  const Patterns& p = patterns();
  std::string g1;
  std::string g2;

  // The first pattern that matches decides. A match whose count or date fails returns none at once
  // and never falls through to a later pattern. last_n is tried before last_unit and past_unit,
  // which take no count.
  if (RE2::PartialMatch(text, p.last_n, &g1, &g2)) {
    auto n = parse_count(g1);
    auto u = unit_seconds(g2);
    if (!n || !u) return std::nullopt;
    // Example: "in the last 3 days" gives n 3 and u 86400, so the window is [now - 259200, now].
    return trailing(ref.now, *n, *u);
  }
  if (RE2::PartialMatch(text, p.past_few, &g1)) {
    auto u = unit_seconds(g1);
    if (!u) return std::nullopt;
    // "few" is taken as three units.
    return trailing(ref.now, 3, *u);
  }
  if (RE2::PartialMatch(text, p.ago, &g1, &g2)) {
    // Example: "2 weeks ago" gives outer now - 3×604800 and inner now - 2×604800, so the window is
    // the week that ends two weeks before now.
    auto n = (g1 == "a" || g1 == "an") ? std::optional<int64_t>(1) : parse_count(g1);
    auto u = unit_seconds(g2);
    if (!n || !u) return std::nullopt;
    int64_t n_plus_one = 0;
    if (__builtin_add_overflow(*n, 1, &n_plus_one)) return std::nullopt;
    auto outer = trailing(ref.now, n_plus_one, *u);
    auto inner = trailing(ref.now, *n, *u);
    if (!outer || !inner) return std::nullopt;
    return TimeWindow{outer->start, inner->start};
  }
  if (RE2::PartialMatch(text, p.last_unit, &g1)) return last_unit(ref, g1);
  if (RE2::PartialMatch(text, p.past_unit, &g1)) {
    auto u = unit_seconds(g1);
    if (!u) return std::nullopt;
    return trailing(ref.now, 1, *u);
  }
  // Tried before on_weekday, so "this week" is read as a unit while "this monday" falls through to
  // the weekday rule.
  if (RE2::PartialMatch(text, p.this_unit, &g1)) return this_unit(ref, g1);
  if (RE2::PartialMatch(text, p.since_year_start)) {
    auto start = day_start_ts(ref.year, 1, 1);
    if (!start) return std::nullopt;
    return TimeWindow{*start, ref.now};
  }
  if (RE2::PartialMatch(text, p.since_month, &g1)) {
    auto m = month_number(g1);
    if (!m) return std::nullopt;
    // A month still to come this year can only mean its last occurrence, in the previous year;
    // the current year would give a window that ends before it starts.
    const int64_t year = *m <= ref.month ? ref.year : ref.year - 1;
    auto start = day_start_ts(year, *m, 1);
    if (!start) return std::nullopt;
    return TimeWindow{*start, ref.now};
  }
  if (RE2::PartialMatch(text, p.in_month, &g1)) {
    auto m = month_number(g1);
    if (!m) return std::nullopt;
    auto start = day_start_ts(ref.year, *m, 1);
    // December ends at January 1 of the next year. The named month is always taken in the current
    // year, even one still to come.
    auto next = *m == 12 ? day_start_ts(ref.year + 1, 1, 1) : day_start_ts(ref.year, *m + 1, 1);
    if (!start || !next) return std::nullopt;
    return TimeWindow{*start, *next - 1};
  }
  // A plain substring search, so "yesterday's" matches too.
  if (text.find("yesterday") != std::string::npos) {
    const int64_t start = midnight(ref.today - chr::days(1));
    return TimeWindow{start, start + kDay - 1};
  }
  if (RE2::PartialMatch(text, p.on_weekday, &g1)) {
    auto w = weekday_number(g1);
    if (!w) return std::nullopt;
    // Example: on a Wednesday (2), "last friday" (4) gives (2 - 4 + 7) % 7 = 5 days back, the
    // Friday just past.
    int64_t back = (ref.weekday - *w + 7) % 7;
    // A weekday that names today means the same day one week ago, not today.
    if (back == 0) back = 7;
    const int64_t start = midnight(ref.today - chr::days(back));
    return TimeWindow{start, start + kDay - 1};
  }
  return std::nullopt;
}

}  // namespace tarnwick::retrieval

// Turns an English time expression inside a search query into a window of unix seconds. A pure
// function of the query and the clock; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::retrieval {

// Both ends inclusive: t lies inside when start <= t <= end.
struct TimeWindow {
  int64_t start = 0;
  int64_t end = 0;

  bool operator==(const TimeWindow&) const = default;
};

// Reads clock::now_unix() once and interprets the query in UTC ("in the last 3 days", "2 weeks
// ago", "last month", "yesterday", "last friday", ...). None when the query holds no expression
// that yields a window, including a recognised one whose count or date cannot be computed.
std::optional<TimeWindow> parse_time_window(std::string_view query);

}  // namespace tarnwick::retrieval

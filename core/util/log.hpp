// The process-wide structured logger: events go to standard error only, as one text line or one JSON
// object each. Safe from any thread; init() may be called again to re-read the environment.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

// One named value of an event; numbers and booleans stay numbers and booleans in JSON output.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, float v) : key(k), value(static_cast<double>(v)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I>, int> = 0>
  Field(std::string_view k, I v) : key(k), value(static_cast<int64_t>(v)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> &&
                                          !std::is_same_v<I, bool>, int> = 0>
  Field(std::string_view k, I v) : key(k), value(static_cast<uint64_t>(v)) {}

  std::string_view key;
  Value value;
};

// (Re)reads TARNWICK_LOG_FORMAT ("json" or text), TARNWICK_LOG (target=level directives, "warn"
// when unset or unparsable) and NO_COLOR. Called by the command entry; events before it use "warn".
void init();

// Parses a directive list such as "info,tarnwick::store=debug"; false when it does not parse.
bool set_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kTrace, t)) emit(Level::kTrace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kDebug, t)) emit(Level::kDebug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kInfo, t)) emit(Level::kInfo, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kWarn, t)) emit(Level::kWarn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kError, t)) emit(Level::kError, t, m, f);
}

}  // namespace tarnwick::log

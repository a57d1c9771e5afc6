/*
 * Formats log events as logfmt-style text lines (optionally colored) or as JSON objects, and
 * writes them to standard error through one spdlog logger. A shared State holds the target filter
 * and the output flags under a mutex. init() and set_filter() replace that state, enabled() checks
 * the directives to decide whether a level and target pass, and emit() formats an event that
 * passed. Filtering happens here, not in spdlog: the logger accepts every level and prints each
 * line exactly as given.
 */
#include "core/util/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/unicode.hpp"

namespace tarnwick::log {
namespace {

// One filter rule: events whose target is `target`, or is nested under it with "::", pass at
// `level` and above.
struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::mutex mu;
  // Until a filter is parsed, only warnings and errors pass, for every target.
  std::vector<Directive> directives{{"", Level::kWarn}};  // guarded by mu
  bool json = false;                                       // guarded by mu
  bool color = false;                                      // guarded by mu
  // Set once in state() and never replaced, so it is read without mu; the stderr_sink_mt sink does
  // its own locking.
  std::shared_ptr<spdlog::logger> logger;
};

// Created on first use and never destroyed, so a detached thread can always log.
State& state() {
  static State* s = [] {
    auto* st = new State();
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    st->logger = std::make_shared<spdlog::logger>("tarnwick", sink);
    // "%v" prints the preformatted line with nothing added. The trace level, together with
    // flushing on every message, lets each emitted line reach stderr at once.
    st->logger->set_pattern("%v");
    st->logger->set_level(spdlog::level::trace);
    st->logger->flush_on(spdlog::level::trace);
    return st;
  }();
  return *s;
}

bool parse_level(std::string_view s, Level* out) {
  std::string l;
  // Lowercases ASCII only, so "WARN" and "Warn" both parse, and "warning" is accepted as an alias.
  for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "trace") *out = Level::kTrace;
  else if (l == "debug") *out = Level::kDebug;
  else if (l == "info") *out = Level::kInfo;
  else if (l == "warn" || l == "warning") *out = Level::kWarn;
  else if (l == "error") *out = Level::kError;
  else if (l == "off") *out = Level::kOff;
  else return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on commas and skips blank parts. Each part is a bare level (all targets), a bare target
// (that target at trace) or "target=level". One malformed part rejects the whole list and leaves
// *out untouched. For example, "info,tarnwick::store=debug" gives {"",info} and
// {"tarnwick::store",debug}, while "info,=debug" fails.
bool parse_directives(std::string_view text, std::vector<Directive>* out) {
  std::vector<Directive> ds;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      Level lvl;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (parse_level(part, &lvl)) {
          ds.push_back({"", lvl});
        } else {
          ds.push_back({std::string(part), Level::kTrace});  // a bare target enables everything
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        if (target.empty() || !parse_level(trim(part.substr(eq + 1)), &lvl)) return false;
        ds.push_back({std::string(target), lvl});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A text made only of commas and blanks counts as not parsing.
  if (!any) return false;
  *out = std::move(ds);
  return true;
}

// Matches whole "::" segments: prefix "tarnwick::store" matches "tarnwick::store" and
// "tarnwick::store::sql" but not "tarnwick::storage".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_name(Level l) {
  switch (l) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kOff: return "OFF";
  }
  return "?";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kError: return "\x1b[31m";
    default: return "";
  }
}

// UTC with six fractional digits; gmtime_r avoids gmtime's shared static buffer.
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

nlohmann::json to_json(const Field::Value& v) {
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

// Appends `s` with every byte that could end the line or drive a terminal written as a visible
// escape: C0 controls and DEL as "\n", "\r", "\t" or "\x1b", C1 controls as "\u009b", bytes
// outside well-formed UTF-8 as "\xff". Inside a quoted value, '"' and '\\' are escaped too.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else if (quoted && (c == '"' || c == '\\')) {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const size_t start = i;
    const char32_t cp = unicode::decode_next(s, i);
    const std::string_view bytes = s.substr(start, i - start);
    // A replacement code point decoded from bytes other than U+FFFD's own encoding marks malformed
    // UTF-8; only its lead byte is written, as \xNN.
    if (cp == unicode::kReplacement && bytes != "\xef\xbf\xbd") {
      out += fmt::format("\\x{:02x}", c);
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out += bytes;
    }
  }
}

// A value that reads the same raw and as logfmt: not empty (an empty one stays "key="), no
// blank, '=' or '"', nothing append_escaped() would change.
bool needs_quotes(std::string_view s) {
  std::string escaped;
  // A tab makes the escaped text differ, so "a\tb" is quoted. An empty value neither changes nor
  // holds a listed byte, so it stays bare.
  append_escaped(escaped, s, false);
  if (escaped != s) return true;
  return s.find_first_of(" =\"") != std::string_view::npos;
}

// " key=value", the value quoted and escaped when it is not a plain word or number.
void append_field(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  // Keys are escaped but never quoted.
  append_escaped(line, key, false);
  line += '=';
  if (!needs_quotes(value)) {
    line += value;
    return;
  }
  line += '"';
  append_escaped(line, value, true);
  line += '"';
}

std::string to_text(const Field::Value& v) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    // fmt's "{}" gives the shortest text that reads back as the same double.
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
  };
  return std::visit(V{}, v);
}

}  // namespace

void init() {
  State& s = state();
  const char* fmt_env = std::getenv("TARNWICK_LOG_FORMAT");
  const char* filter_env = std::getenv("TARNWICK_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  // An unset, empty or unparsable TARNWICK_LOG falls back to the warn default, discarding any
  // filter set earlier by set_filter().
  std::vector<Directive> ds{{"", Level::kWarn}};
  if (filter_env && *filter_env) {
    std::vector<Directive> parsed;
    if (parse_directives(filter_env, &parsed)) ds = std::move(parsed);
  }
  // Reading the environment and parsing happen before the lock; only the swap is guarded.
  std::lock_guard<std::mutex> lock(s.mu);
  s.directives = std::move(ds);
  // Any value other than exactly "json" selects text.
  s.json = fmt_env && std::string_view(fmt_env) == "json";
  // Color is used only when NO_COLOR is unset or empty and stderr is a terminal.
  s.color = !(no_color && *no_color) && isatty(STDERR_FILENO);
}

bool set_filter(std::string_view directives) {
  std::vector<Directive> parsed;
  // When parsing fails, the current filter stays in force.
  if (!parse_directives(directives, &parsed)) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.directives = std::move(parsed);
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::kOff) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The most specific (longest) matching directive decides.
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    // ">=" lets a later directive of equal length override an earlier one, so "debug,warn" ends at
    // warn. With "info,tarnwick=debug", target "tarnwick::store" at debug picks "tarnwick" and
    // passes; at trace it fails.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  // If every directive names a target and none matches, nothing passes. Levels compare in enum
  // order, with trace lowest.
  return best && level >= best->level;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  State& s = state();
  bool json, color;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    json = s.json;
    color = s.color;
  }
  std::string line;
  if (json) {
    nlohmann::ordered_json obj;
    obj["timestamp"] = timestamp();
    obj["level"] = level_name(level);
    obj["target"] = std::string(target);
    nlohmann::ordered_json f;
    f["message"] = std::string(message);
    for (const auto& field : fields) f[std::string(field.key)] = to_json(field.value);
    obj["fields"] = std::move(f);
    // The replace error handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
    line = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    // Messages and values may carry a client's text: escaped, none of it can start a line of its
    // own or reach the terminal as a control sequence.
    std::string safe_message;
    append_escaped(safe_message, message, false);
    // The level name is right-aligned to five columns, and the color escape is reset right after
    // it.
    if (color) {
      line = fmt::format("{} {}{:>5}\x1b[0m {}: {}", timestamp(), level_color(level),
                         level_name(level), target, safe_message);
    } else {
      line = fmt::format("{} {:>5} {}: {}", timestamp(), level_name(level), target, safe_message);
    }
    for (const auto& field : fields) append_field(line, field.key, to_text(field.value));
  }
  // The severity is already part of the line. The spdlog level passed here is fixed and only has
  // to clear the logger's trace threshold.
  s.logger->log(spdlog::level::info, line);
}

}  // namespace tarnwick::log

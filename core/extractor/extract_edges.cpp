/*
 * Turns a parsed session's tool calls into decision-to-outcome edges in the causal store. Each
 * call is classified by its tool name as observation, write or unknown; unknown calls, calls
 * without a result and observations that show no failure are dropped. Every other call is paired
 * with the first unused tool event of the same name, dated from that event's RFC 3339 timestamp,
 * given a label and confidence from failure signals and from whether its result confirms the
 * decision, tagged by keywords, and written through record_decision_full. Counts of each case go
 * into an ExtractReport.
 */
#include "core/extractor/extract_edges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "core/extractor/take_chars.hpp"
#include "core/session/outcome.hpp"
#include "core/store/decisions.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::extractor {
namespace {

using Words = std::span<const std::string_view>;

// Names are matched by substring, not equality, and observations are tried before writes:
// "spreadsheet_write" is an observation because it contains "read".
constexpr std::string_view kObservationTools[] = {
    "run_terminal_command", "Bash", "exec", "exec_command", "read", "Read", "WebSearch",
    "WebFetch", "update_goal", "update_plan", "kill_command_or_subagent", "list_dir", "List",
    "search_tool", "use_tool"};

constexpr std::string_view kWriteTools[] = {"write",         "search_replace",   "image_gen",
                               "image_edit",    "spawn_subagent",   "scheduler_create",
                               "scheduler_delete", "Write",         "Edit",
                               "NotebookEdit"};

// Checked only in the head of a result by shows_failure, while kErrorWords below is searched
// through the whole result.
constexpr std::string_view kLineFailureMarkers[] = {
    "error[", "error:", "Error:", "ERROR:", "panic:", "thread 'main' panicked",
    "Traceback (most recent call last)", "exit: 1", "exit code: 1",
    "Process exited with non-zero", "test failed", "tests failed", "FAILED ",
    "command not found", "Permission denied", "fatal:", "compilation failed",
    "could not compile"};

constexpr std::string_view kErrorWords[] = {
    "error",        "Error",         "ERROR",          "failed",     "Failed",
    "FAILED",       "panic",         "Panic",          "traceback",  "Traceback",
    "exception",    "Exception",     "denied",         "Permission denied",
    "not found",    "No such file",  "fatal",          "FATAL",      "exit: 1",
    "exit code: 1", "exit code 1",   "cannot find",    "cannot resolve",
    "unresolved",   "compilation failed", "test failed", "tests failed", "FAILED (",
    "command not found", "timeout",  "timed out",      "conflict",   "CONFLICT"};

constexpr std::string_view kSummaryKeys[] = {"command", "file_path", "target_file",
                                              "target_directory", "prompt"};

// One keyword rule of task_tag: any of words in the lowercased call text gives tag.
struct TagRule {
  std::vector<std::string_view> words;
  std::string_view tag;
};

// A plain scan per word, used for the short rule lists; WordSet serves the longer lists searched
// on every call.
bool contains_any(std::string_view text, Words words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A word list indexed by first byte: one pass over a text finds whether any word occurs in it.
class WordSet {
 public:
  explicit WordSet(Words words) {
    // Each word is filed under its first byte, so every word must be non-empty.
    for (std::string_view w : words) by_first_[static_cast<unsigned char>(w[0])].push_back(w);
  }
  bool found_in(std::string_view text) const {
    // At each position only the words starting with that byte are compared, and only when enough
    // text remains, so memcmp never reads past the end.
    for (size_t i = 0; i < text.size(); ++i) {
      for (std::string_view w : by_first_[static_cast<unsigned char>(text[i])]) {
        if (text.size() - i >= w.size() && std::memcmp(text.data() + i, w.data(), w.size()) == 0) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  std::vector<std::string_view> by_first_[256];
};

enum class CallKind { kObservation, kWrite, kUnknown };

CallKind classify(std::string_view name) {
  static const WordSet observation(kObservationTools);
  static const WordSet write(kWriteTools);
  if (observation.found_in(name)) return CallKind::kObservation;
  if (write.found_in(name)) return CallKind::kWrite;
  return CallKind::kUnknown;
}

// Any of the first five lines of the result's first 200 characters holds a failure marker. No
// marker holds a line break, so one search over those lines is the same as one per line.
bool shows_failure(std::string_view result) {
  // The byte cut equals the character cut when every byte is ASCII; otherwise take_chars counts
  // 200 characters, so a multibyte character is never split.
  std::string_view head = result.substr(0, 200);
  const bool ascii = std::all_of(head.begin(), head.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) head = unicode::take_chars(result, 200);
  size_t end = 0;
  // end moves past each of up to five line breaks: for "a\nb\nc\nd\ne\nf" it stops after the fifth
  // break, so "f" is not searched.
  for (int line = 0; line < 5 && end < head.size(); ++line) {
    const size_t nl = head.find('\n', end);
    end = nl == std::string_view::npos ? head.size() : nl + 1;
  }
  static const WordSet markers(kLineFailureMarkers);
  return markers.found_in(head.substr(0, end));
}

std::string value_text(const nlohmann::json& v) {
  // A string argument is shown raw, without quotes; any other value as compact JSON.
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Arguments that are not a non-empty JSON object are summarised as their raw text.
std::string summary(const std::string& arguments) {
  std::string text = arguments;
  nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && !parsed.empty()) {
    const nlohmann::json* pick = nullptr;
    for (std::string_view key : kSummaryKeys) {
      auto it = parsed.find(std::string(key));
      if (it != parsed.end()) {
        pick = &*it;
        break;
      }
    }
    // Members are held in byte order of their keys, so the first is the smallest.
    if (pick == nullptr) pick = &parsed.begin().value();
    text = value_text(*pick);
  }
  // The cut counts characters: a 60-character value becomes its first 50 characters plus "...", 53
  // in all.
  if (unicode::char_count(text) > 50) return std::string(unicode::take_chars(text, 50)) + "...";
  return text;
}

// Rules are tried in order on the lowercased "name arguments" and the first hit wins: Bash with
// {"command":"cargo test"} is tagged "testing", because that rule precedes the "cargo" one.
std::string_view task_tag(std::string_view name, std::string_view arguments) {
  static const TagRule kRules[] = {
      {{"replace", "edit", "write"}, "code-edit"},
      {{"test"}, "testing"},
      {{"build", "cargo", "compile"}, "build"},
      {{"git", "commit", "push"}, "vcs"},
      {{"deploy", "docker"}, "deploy"},
      {{"search", "grep", "find"}, "search"},
  };
  const std::string lower = unicode::to_lower(fmt::format("{} {}", name, arguments));
  for (const TagRule& rule : kRules) {
    if (contains_any(lower, rule.words)) return rule.tag;
  }
  return "general";
}

bool is_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // An empty string is not digits, so empty fields fail the date checks.
  return !s.empty();
}

// Called only on strings already checked as at most four digits, so the sum cannot overflow an
// int.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls last. For the epoch day: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4·146097+135080−719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_token_char(char32_t cp) {
  return cp == '-' || cp == '.' || cp == '_' || unicode::is_alphabetic(cp) ||
         unicode::is_numeric(cp);
}

}  // namespace

std::string result_text(const nlohmann::json& value) { return session::result_text(value); }

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DD
  if (t.size() < 20 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (!is_digits(t.substr(0, 4)) || !is_digits(t.substr(5, 2)) || !is_digits(t.substr(8, 2))) {
    return std::nullopt;
  }
  const int year = to_int(t.substr(0, 4)), month = to_int(t.substr(5, 2)),
            day = to_int(t.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  // HH:MM:SS
  if (t[13] != ':' || t[16] != ':' || !is_digits(t.substr(11, 2)) || !is_digits(t.substr(14, 2)) ||
      !is_digits(t.substr(17, 2))) {
    return std::nullopt;
  }
  const int hour = to_int(t.substr(11, 2)), minute = to_int(t.substr(14, 2));
  int second = to_int(t.substr(17, 2));
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second counts as the second before it
  size_t i = 19;
  // Fraction digits are checked and skipped; the result keeps whole seconds, truncated.
  if (t[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  // A zone designator is required, so a time that ends after its seconds is refused.
  if (i >= t.size()) return std::nullopt;
  int64_t offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    const std::string_view off = t.substr(i + 1);
    // The offset must be exactly "HH:MM" and end the string.
    if (off.size() != 5 || off[2] != ':' || !is_digits(off.substr(0, 2)) ||
        !is_digits(off.substr(3, 2))) {
      return std::nullopt;
    }
    const int oh = to_int(off.substr(0, 2)), om = to_int(off.substr(3, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: with "+02:00" the offset is 7200, so a local 12:00:00
  // counts as 10:00:00.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

// First, any token of four or more bytes from between the outermost parentheses of the lowercased
// decision that occurs in the lowercased result confirms it: "write(src/main.rs)" splits at '/'
// into "src" and "main.rs", and only "main.rs" is long enough to be searched for.
bool outcome_confirms(std::string_view decision, std::string_view result) {
  const std::string d = unicode::to_lower(decision);
  const std::string r = unicode::to_lower(result);
  const size_t open = d.find('(');
  const size_t close = d.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const std::string_view inner = std::string_view(d).substr(open + 1, close - open - 1);
    size_t i = 0, start = 0;
    auto token_hits = [&](size_t from, size_t to) {
      return to - from >= 4 && r.find(inner.substr(from, to - from)) != std::string::npos;
    };
    while (i < inner.size()) {
      const size_t at = i;
      // decode_next advances i by the whole character, so at and i bound the bytes of one
      // character and tokens never split one.
      const char32_t cp = unicode::decode_next(inner, i);
      if (!is_token_char(cp)) {
        if (token_hits(start, at)) return true;
        start = i;
      }
    }
    if (token_hits(start, inner.size())) return true;
  }
  struct Row {
    std::string_view tool;
    std::vector<std::string_view> words;
  };
  static const Row kRows[] = {
      {"write", {"written", "created", "has been written", "file "}},
      {"search_replace", {"updated", "has been updated", "replaced"}},
      {"run_terminal_command", {"exit:", "stdout", "stderr"}},
      {"spawn_subagent", {"subagent", "completed", "returned"}},
  };
  // Otherwise a known tool name anywhere in the decision, together with one of that tool's words
  // in the result, confirms it.
  for (const Row& row : kRows) {
    if (d.find(row.tool) != std::string::npos && contains_any(r, row.words)) return true;
  }
  return false;
}

ExtractReport extract_edges(const store::CausalStore& store, const session::ParsedSession& s) {
  ExtractReport report;
  report.tool_calls_seen = s.tool_calls.size();
  // Events are copied into a deque so that each can be taken at most once, by the first call that
  // claims it.
  std::deque<session::ToolEvent> events(s.events.begin(), s.events.end());
  for (const session::ToolCall& call : s.tool_calls) {
    const CallKind kind = classify(call.name);
    if (kind == CallKind::kUnknown) {
      ++report.skipped;
      continue;
    }
    auto found = s.tool_results.find(call.id);
    if (found == s.tool_results.end()) {
      // A write call without a result is dropped without being counted as skipped; only
      // observations are.
      if (kind == CallKind::kObservation) ++report.skipped;
      continue;
    }
    // A string result, the common case, is read in place.
    std::string joined;
    if (!found->second.is_string()) joined = result_text(found->second);
    const std::string_view result =
        found->second.is_string() ? std::string_view(found->second.get_ref<const std::string&>())
                                  : std::string_view(joined);
    // The tool's own failure flag counts before the words of its output, which may look fine.
    const bool flagged = s.flagged_failures.contains(call.id);
    // Observations become edges only when they show a failure, by flag or by a marker in the head
    // of their result.
    if (kind == CallKind::kObservation && !flagged && !shows_failure(result)) {
      ++report.skipped;
      continue;
    }
    const std::string decision = fmt::format("{}({})", call.name, summary(call.arguments));

    std::optional<session::ToolEvent> event;
    // The first remaining event with the same tool name is taken and removed, so repeated calls of
    // one tool pair with its events in session order.
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->tool_name == call.name) {
        event = std::move(*it);
        events.erase(it);
        break;
      }
    }
    // The current time stands in when there is no event, no timestamp, or one that does not parse.
    int64_t event_time = clock::now_unix();
    if (event && event->timestamp) {
      if (auto t = parse_rfc3339(*event->timestamp)) event_time = *t;
    }
    const bool failed = flagged || (event && (event->outcome == "failure" ||
                                              event->outcome == "timeout" ||
                                              event->outcome == "error"));
    const bool event_succeeded = event && event->outcome == "success";

    const bool confirmed = outcome_confirms(decision, result);
    std::string_view label;
    double confidence;
    static const WordSet error_words(kErrorWords);
    // Any failure sign gives a "rule" edge at 0.8 if confirmed or 0.65 if not; otherwise a
    // reported success gives 0.55 or 0.4, and no outcome at all gives 0.5 or 0.3.
    if (failed || error_words.found_in(result)) {
      label = "rule", confidence = confirmed ? 0.8 : 0.65;
    } else if (event_succeeded) {
      label = confirmed ? "llm_inferred" : "temporal", confidence = confirmed ? 0.55 : 0.4;
    } else {
      label = confirmed ? "llm_inferred" : "temporal", confidence = confirmed ? 0.5 : 0.3;
    }
    // Only a confirmed "rule" edge, at 0.8, reaches 0.7, so high_confidence counts exactly those.
    if (label == "llm_inferred") {
      ++report.llm_inferred;
    } else if (confidence >= 0.7) {
      ++report.high_confidence;
    }

    // The outcome text is cut to its first 200 characters, and every edge is written with the
    // relation "caused".
    auto written = store::record_decision_full(
        store, decision, take_chars(result, 200), "caused", confidence,
        task_tag(call.name, call.arguments), label, event_time, std::nullopt, std::nullopt,
        std::nullopt);
    if (written.ok()) {
      ++report.inserted;
    } else {
      log::warn("tarnwick::extractor",
                fmt::format("Failed to insert edge: {}", written.error().to_string()));
    }
    // decisions counts every attempted write, including those the store refused, which only
    // increase the gap to inserted.
    ++report.decisions;
  }
  return report;
}

}  // namespace tarnwick::extractor

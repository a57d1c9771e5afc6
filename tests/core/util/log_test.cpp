/*
 * Tests the logging module and the fake clock. A filter string gives each target the level of its
 * longest matching module prefix, and a filter that cannot be parsed is refused without changing
 * the current one. In the text format, field values and messages are written so that line breaks,
 * terminal controls and stray bytes show up as escapes. In the JSON format, control characters are
 * escaped and the original strings still parse back. The filter and the output format are
 * process-wide, so each test puts them back to warn and text when it ends.
 */
#include "core/util/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/util/clock.hpp"

namespace tarnwick {
namespace {

// Tracing the directives: "tarnwick::memory" matches no target and falls to the bare warn, so info
// is off and warn is on. "tarnwick::store::facts" takes debug from "tarnwick::store", while
// "tarnwick::store::pool" takes error and so drops warn.
TEST(LogFilter, DirectivesChooseByLongestTarget) {
  ASSERT_TRUE(log::set_filter("warn,tarnwick::store=debug,tarnwick::store::pool=error"));
  EXPECT_FALSE(log::enabled(log::Level::kInfo, "tarnwick::memory"));
  EXPECT_TRUE(log::enabled(log::Level::kWarn, "tarnwick::memory"));
  EXPECT_TRUE(log::enabled(log::Level::kDebug, "tarnwick::store"));
  EXPECT_TRUE(log::enabled(log::Level::kDebug, "tarnwick::store::facts"));
  EXPECT_FALSE(log::enabled(log::Level::kWarn, "tarnwick::store::pool"));
  // A prefix only matches at a module boundary.
  EXPECT_FALSE(log::enabled(log::Level::kDebug, "tarnwick::storehouse"));
  // Later tests expect a warn filter, so it is restored.
  ASSERT_TRUE(log::set_filter("warn"));
}

TEST(LogFilter, UnparsableDirectivesAreRefused) {
  ASSERT_TRUE(log::set_filter("info"));
  // "loud" is no level, so the whole filter is refused.
  EXPECT_FALSE(log::set_filter("tarnwick::x=loud"));
  // Only separators and blanks, so there is no directive to apply.
  EXPECT_FALSE(log::set_filter(" , "));
  EXPECT_TRUE(log::enabled(log::Level::kInfo, "tarnwick::memory"));  // unchanged
  ASSERT_TRUE(log::set_filter("warn"));
}

// One event at WARN, as written to standard error; `json` picks TARNWICK_LOG_FORMAT=json.
std::string logged(bool json, std::string_view message, std::initializer_list<log::Field> fields) {
  if (json) {
    ::setenv("TARNWICK_LOG_FORMAT", "json", 1);
  } else {
    ::unsetenv("TARNWICK_LOG_FORMAT");
  }
  ::unsetenv("TARNWICK_LOG");
  // init is what reads the format variable, so it must run after the variable has been set.
  log::init();
  ::testing::internal::CaptureStderr();
  log::warn("tarnwick::test", message, fields);
  std::string out = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TARNWICK_LOG_FORMAT");
  // Initializes again with the variable cleared, so later events go back to text.
  log::init();
  return out;
}

// The text after "WARN tarnwick::test: " up to the end of the line.
std::string event_text(const std::string& line) {
  const std::string head = " WARN tarnwick::test: ";
  const size_t at = line.find(head);
  // When the head or the final newline is missing, the whole capture is returned in angle
  // brackets, so a failed EXPECT_EQ shows what was actually written.
  if (at == std::string::npos || line.empty() || line.back() != '\n') return "<" + line + ">";
  // The length drops both the head and the trailing newline: everything from the end of the head
  // to the byte before '\n'.
  return line.substr(at + head.size(), line.size() - at - head.size() - 1);
}

// A word is written bare. A value with a blank, a quote, a control, DEL, a C1 character or a byte
// outside UTF-8 is quoted and escaped. A lone backslash needs neither, and an empty value leaves
// only "v=".
TEST(LogText, FieldValuesCannotStartALineOrReachTheTerminal) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain word", "2025-06-18", "v=2025-06-18"},
      {"non-ASCII word", "caf\u00e9", "v=caf\u00e9"},
      {"empty", "", "v="},
      {"blank", "disk I/O error", "v=\"disk I/O error\""},
      {"forged line", "x\n2026-01-01T00:00:00Z ERROR tarnwick::store: database corrupted",
       "v=\"x\\n2026-01-01T00:00:00Z ERROR tarnwick::store: database corrupted\""},
      {"terminal title and clear", "\x1b]0;pwned\x07\x1b[2J", "v=\"\\x1b]0;pwned\\x07\\x1b[2J\""},
      {"carriage return and tab", "a\rb\tc", "v=\"a\\rb\\tc\""},
      {"DEL", "a\x7f", "v=\"a\\x7f\""},
      {"C1 CSI",
       "a\xc2\x9b"
       "2J",
       "v=\"a\\u009b2J\""},
      {"byte outside UTF-8",
       "a\x9b"
       "2J",
       "v=\"a\\x9b2J\""},
      {"quote and backslash", "say \"hi\" \\o/", "v=\"say \\\"hi\\\" \\\\o/\""},
      {"a field inside the value", "x level=ERROR", "v=\"x level=ERROR\""},
      {"backslash alone stays raw", "C:\\dir", "v=C:\\dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single space separates the message from the fields that follow it.
    EXPECT_EQ(event_text(logged(false, "m", {{"v", c.value}})), "m " + c.shown);
  }
  // Numbers and booleans are never quoted.
  EXPECT_EQ(event_text(logged(false, "m", {{"n", 42}, {"ok", true}, {"r", 0.5}})),
            "m n=42 ok=true r=0.5");
  // Messages can quote a client's text too (a tool name): escaped, not quoted.
  EXPECT_EQ(event_text(logged(false, "call: a\nb\x1b[2J", {})), "call: a\\nb\\x1b[2J");
}

TEST(LogJson, TheJsonWriterEscapesControlCharacters) {
  const std::string line =
      logged(true, "m\n", {{"v", std::string("x\n2026 ERROR y\x1b[2J\x07\"")}});
  ASSERT_FALSE(line.empty());
  // The only newline left is the line terminator, so the newlines in both the message and the
  // value were escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  // Parsing the line back gives the exact original strings, so the escaping loses nothing; the
  // message is stored among the fields under "message".
  const auto event = nlohmann::json::parse(line);
  EXPECT_EQ(event["fields"]["v"], "x\n2026 ERROR y\x1b[2J\x07\"");
  EXPECT_EQ(event["fields"]["message"], "m\n");
}

TEST(Clock, FakeClockPinsAndRestores) {
  // The real time is taken first, so that after the fake is gone the clock can be checked to have
  // returned to real time.
  int64_t real = clock::now_unix();
  {
    clock::ScopedFakeClock fake(1000);
    EXPECT_EQ(clock::now_unix(), 1000);
    fake.advance(5);
    EXPECT_EQ(clock::now_unix(), 1005);
    // The millisecond reading is the pinned seconds times 1000, with no sub-second part.
    EXPECT_EQ(clock::now_unix_ms(), 1005000);
  }
  // Only "not earlier than before" is checked, since real time keeps moving during the test.
  EXPECT_GE(clock::now_unix(), real);
}

}  // namespace
}  // namespace tarnwick

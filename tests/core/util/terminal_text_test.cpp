#include "core/util/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::terminal_text {
namespace {

TEST(TerminalText, ShowsControlsAndStrayBytesAndKeepsTheRest) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Overlong forms and surrogates are rejected byte by byte. A cut sequence followed by a control
  // escapes both: the control is not taken in as a continuation byte.
  const Case cases[] = {
      {"plain", "plain text", "plain text"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"title and clear", "\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"ctrl-c", "\x03", "\\x03"},
      {"nul", "a\0b"s, "a\\x00b"},
      {"carriage return", "ok\rfake", "ok\\x0dfake"},
      {"del", "\x7f", "\\x7f"},
      {"c1 bounds", "\xC2\x80|\xC2\x9B[2J|\xC2\x9F", "\\u0080|\\u009b[2J|\\u009f"},
      {"other utf-8 stays", "\xC2\xA0\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC2\xA0\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"a lone 8-bit csi", "a\x9b" "2Jb", "a\\x9b2Jb"},
      {"invalid bytes", "\xFF\xFE", "\\xff\\xfe"},
      {"cut sequence", "\xE4\xB8", "\\xe4\\xb8"},
      {"overlong nul", "\xC0\x80", "\\xc0\\x80"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"cut sequence before a control", "\xE4\x1b", "\\xe4\\x1b"},
      {"backslashes stay", "C:\\x1b\\new", "C:\\x1b\\new"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case whose expected text contains no escapes checks that visible() changes nothing in it.
    EXPECT_EQ(visible(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarnwick::terminal_text

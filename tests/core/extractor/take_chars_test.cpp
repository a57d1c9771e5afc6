/*
 * Tests that take_chars keeps the first n UTF-8 characters rather than bytes: multi-byte
 * characters stay whole, and n past the end returns the whole text.
 */
#include "core/extractor/take_chars.hpp"

#include <gtest/gtest.h>

namespace tarnwick::extractor {
namespace {

TEST(TakeChars, CountsCharactersNotBytes) {
  struct Case {
    const char* text;
    size_t n;
    const char* want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"}, {"hello", 5, "hello"},           {"hello", 9, "hello"}, {"hello", 0, ""},
      {"", 4, ""},         {"日本語テキスト", 3, "日本語"}, {"añb", 2, "añ"},      {"😀x", 1, "😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(take_chars(c.text, c.n), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::extractor

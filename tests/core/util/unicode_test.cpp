/*
 * Tests the UTF-8 helpers. decode_next walks text by an index and yields U+FFFD for each malformed
 * byte separately, and char_count counts in the same way. take_chars, floor_char_boundary and
 * ellipsize cut only on those character boundaries. The rest are character class predicates, full
 * lowercasing in the root locale, and trim on White_Space.
 */
#include "core/util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::unicode {
namespace {

TEST(Unicode, DecodesScalarValuesAndReplacesMalformedBytesOneAtATime) {
  struct Case {
    const char* name;
    std::string text;
    std::u32string chars;
  };
  const Case cases[] = {
      {"ascii", "aZ", U"aZ"},
      {"two/three/four bytes", "é数😀", U"é数😀"},
      {"stray continuation", "a\x80" "b", U"a\uFFFDb"},
      {"truncated sequence", "\xE6\x95", U"\uFFFD\uFFFD"},
      {"overlong", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u32string got;
    // decode_next moves i forward past whatever it decoded, so this loop ends at the end of the
    // bytes.
    size_t i = 0;
    while (i < c.text.size()) got.push_back(decode_next(c.text, i));
    EXPECT_EQ(got, c.chars);
    EXPECT_EQ(char_count(c.text), c.chars.size());
    std::string round;
    for (char32_t cp : c.chars) append_utf8(round, cp);
    // The round trip is checked only for well-formed text, since a U+FFFD no longer holds the
    // bytes it replaced.
    if (c.chars.find(kReplacement) == std::u32string::npos) {
      EXPECT_EQ(round, c.text);
    }
  }
}

TEST(Unicode, CutsNeverSplitACharacter) {
  const std::string s = "a数😀b";  // bytes: 1 + 3 + 4 + 1
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 2), "a数");
  EXPECT_EQ(take_chars(s, 3), "a数😀");
  EXPECT_EQ(take_chars(s, 99), s);

  // Worked example: byte 0 is "a", bytes 1-3 are 数 and floor to 1, bytes 4-7 are 😀 and floor to 4,
  // and "b" is at 8. Index 9 is the end, and 10, past the end, clamps to 9.
  const size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 9, 9};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(floor_char_boundary(s, i), expected[i]);
  }
  // A malformed byte is a character of its own, even when it looks like a continuation.
  const std::string bad = "\xE6\x95\x80\x80x";
  // The first three bytes form one well-formed character. The next 0x80 is a stray byte and so a
  // character of its own at 3, while index 2 lies inside the first character and floors to 0.
  EXPECT_EQ(floor_char_boundary(bad, 3), 3u);
  EXPECT_EQ(floor_char_boundary(bad, 2), 0u);
}

TEST(Unicode, EllipsizeKeepsAtMostNCharacters) {
  EXPECT_EQ(ellipsize("hello", 5), "hello");
  // The ellipsis counts as one of the n characters, so n = 4 keeps three letters. Non-empty text
  // with n of 0 or 1 gives just the ellipsis, and empty text stays empty.
  EXPECT_EQ(ellipsize("hello", 4), "hel…");
  EXPECT_EQ(ellipsize("数据库连接", 3), "数据…");
  EXPECT_EQ(ellipsize("hello", 1), "…");
  EXPECT_EQ(ellipsize("hello", 0), "…");
  EXPECT_EQ(ellipsize("", 0), "");
}

TEST(Unicode, CharacterClasses) {
  // Alphabetic covers letters of every script and letter-like marks; numbers are Nd, Nl, No.
  for (char32_t cp : {U'a', U'Z', U'é', U'数', U'ß', U'ª', U'\u0345'}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(is_alphabetic(cp));
    EXPECT_TRUE(is_alphanumeric(cp));
  }
  for (char32_t cp : {U'7', U'٣', U'Ⅻ', U'½', U'²'}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(is_numeric(cp));
    EXPECT_TRUE(is_alphanumeric(cp));
  }
  for (char32_t cp : {U'_', U'-', U'\'', U'。', U'😀', U'\u00A0', kReplacement}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_FALSE(is_alphanumeric(cp));
  }
  for (char32_t cp : {U' ', U'\t', U'\n', U'\r', U'\u000B', U'\u000C', U'\u0085', U'\u00A0',
                      U'\u3000', U'\u2028'}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(is_whitespace(cp));
  }
  EXPECT_FALSE(is_whitespace(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_TRUE(is_uppercase(U'É'));
  EXPECT_FALSE(is_uppercase(U'é'));
  EXPECT_TRUE(is_lowercase(U'ß'));
}

TEST(Unicode, FullLowerCasingWithTheRootLocale) {
  EXPECT_EQ(to_lower("Hello WORLD 123"), "hello world 123");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // İ grows to two characters
  EXPECT_EQ(to_lower("ÉCOLE Straße"), "école straße");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_lower("I"), "i");           // no Turkish dotless i in the root locale
  // The invalid byte comes out as U+FFFD rather than being kept raw.
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\uFFFDb");
  EXPECT_EQ(to_lower(""), "");
  std::string replaced;
  for (int k = 0; k < 1000; ++k) replaced += "\uFFFD";
  EXPECT_EQ(to_lower(std::string(1000, '\xC4')), replaced);  // each lone lead byte triples
  // Many growing characters force the output buffer to be enlarged.
  std::string many;
  std::string lowered;
  for (int k = 0; k < 500; ++k) {
    many += "\u0130";
    lowered += "i\u0307";
  }
  // Each two-byte İ becomes three bytes, so 1000 bytes in become 1500 out.
  EXPECT_EQ(to_lower(many), lowered);
}

TEST(Unicode, TrimStripsWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t\nabc \u3000\u00A0"), "abc");
  EXPECT_EQ(trim("\u200Babc\u200B"), "\u200Babc\u200B");
  EXPECT_EQ(trim(" a b "), "a b");
  EXPECT_EQ(trim(" \u2028 "), "");
  EXPECT_EQ(trim(""), "");
  // A stray byte is not white space, so trimming stops at it and the byte stays raw.
  EXPECT_EQ(trim("x\x80 "), "x\x80");
}

}  // namespace
}  // namespace tarnwick::unicode

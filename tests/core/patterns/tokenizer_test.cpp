/*
 * Checks `tokenize` against a table of inputs, each run with or without camel-case splitting, and
 * then against one long text. The expected lists show how ASCII words are lower-cased, how stop
 * words are dropped, how camel parts follow the whole word, and how runs of non-ASCII letters
 * become overlapping two-character pieces. The last test checks that nothing is lost or reordered
 * when the input is long.
 */
#include "core/patterns/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::tokenizer {
namespace {

using Tokens = std::vector<std::string>;

// One row of the table: the input text, whether camel-case parts are added, and the exact tokens
// expected, in order.
struct TokenCase {
  const char* text;
  bool split_camel;
  Tokens tokens;
};

// From the rows: the lower-cased whole word comes first and its camel parts follow it. Parts that
// are stop words or one letter long are dropped, so "isThe" and "aB" give only the whole word.
// Acronym-led or digit-bearing words such as "XMLParser" and "v2Beta" are not split. A non-ASCII
// letter ends an ASCII word, as in "café" giving "caf" and "é".
TEST(Tokenize, WordsRunsStopWordsAndCamelCase) {
  const TokenCase cases[] = {
      {"The fooBar API", true, {"foobar", "foo", "bar", "api"}},
      {"The fooBar API", false, {"foobar", "api"}},
      {"parseXMLNode", true, {"parsexmlnode", "parse", "xmlnode"}},
      {"WiFi", true, {"wifi", "wi", "fi"}},
      {"isThe", true, {"isthe"}},
      {"aB", true, {"ab"}},
      {"数据库连接", true, {"数据", "据库", "库连", "连接"}},
      {"数据库连接", false, {"数据", "据库", "库连", "连接"}},
      {"用户login失败", true, {"用户", "login", "失败"}},
      {"用户login失败", false, {"用户", "login", "失败"}},
      {"snake_case don't", true, {"snake", "case", "don", "t"}},
      {"", true, {}},
      {"!!", false, {}},
      {"it is a", true, {}},
      {"I am a", false, {"am"}},
      {"x", false, {"x"}},
      {"7", false, {"7"}},
      {"É", false, {"É"}},
      {"go go", false, {"go", "go"}},
      {"fooBAR", true, {"foobar", "foo", "bar"}},
      {"FooBar", true, {"foobar", "foo", "bar"}},
      {"XMLParser", true, {"xmlparser"}},
      {"v2Beta", true, {"v2beta"}},
      {"naïve", false, {"na", "ï", "ve"}},
      {"café", false, {"caf", "é"}},
      // A stop word whose camel parts qualify still yields them.
      {"theWorld", true, {"theworld", "world"}},
      {"thisThat", true, {"thisthat"}},
      // Separators: emoji, CJK punctuation, malformed bytes; a run is cut by any of them.
      {"数据😀库。连", false, {"数据", "库", "连"}},
      {"ab\xFF" "cd", false, {"ab", "cd"}},
      {"数\x80据", false, {"数", "据"}},
      // Non-ASCII digits and letter-numbers are run characters; ASCII text around them is a word.
      {"x½y", false, {"x", "½", "y"}},
      {"Ⅻ٣", false, {"Ⅻ٣"}},
      {"日本語 テスト", false, {"日本", "本語", "テス", "スト"}},
  };
  // The trace labels each failure with its input text and whether camel splitting was on, so one
  // failing row can be told from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.split_camel ? " (camel)" : ""));
    EXPECT_EQ(tokenize(c.text, c.split_camel), c.tokens);
  }
}

// Builds 2000 repeats of a unique ASCII word followed by a two-character run. The expected list
// alternates the word and that run's single pair, so a dropped, merged or reordered token anywhere
// breaks the equality.
TEST(Tokenize, LongTextKeepsEveryTokenInOrder) {
  std::string text;
  Tokens expected;
  for (int k = 0; k < 2000; ++k) {
    text += "word" + std::to_string(k) + " 中文 ";
    expected.push_back("word" + std::to_string(k));
    expected.push_back("中文");
  }
  EXPECT_EQ(tokenize(text, true), expected);
}

}  // namespace
}  // namespace tarnwick::tokenizer

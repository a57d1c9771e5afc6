/*
 * Checks a fast single-line reader, FlatLine, against the nlohmann JSON parser. Each test line
 * goes through FlatLine::read and through json::parse. When the fast reader accepts a line, the
 * test fills a second FlatLine from the parsed object with assign and compares every member
 * between the two. A second test covers assign on nested values and the result of find for a
 * missing key.
 */
#include "cli/commands/io/flat_line.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarnwick::cli::commands::io {
namespace {

using nlohmann::json;

// The fast reader either declines a line or reads exactly what the JSON parser reads: every line
// here goes through both and the members are compared bit for bit.
TEST(FlatLine, AgreesWithTheJsonParserOrDeclines) {
  // Each case gives the line and whether the fast reader is expected to accept it. Declining is
  // always allowed, but accepting a line means its members must match the parser's.
  struct Case {
    std::string line;
    bool fast;  // the fast reader takes the line
  };
  // The declined cases mix malformed lines with valid JSON that the fast reader leaves to the
  // parser, such as duplicate keys, arrays, nested objects and an escaped key name.
  const Case cases[] = {
      {R"({"type":"chunk","id":"A","text":"plain","created_at":1})", true},
      {R"( { "a" : "x" , "b" : null , "c" : true , "d" : false } )", true},
      {R"({})", true},
      {R"({"t":"q\"b\\s\/ \b\f\n\r\t"})", true},
      {R"({"t":"\u00e9\u4e2d\ud83d\ude00 \u0000 end"})", true},
      {"{\"t\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"}", true},
      {R"({"i":-0,"z":0,"n":-12,"u":18446744073709551615,"m":-9223372036854775808})", true},
      {R"({"big":18446744073709551616,"neg":-9223372036854775809})", true},
      {R"({"f":-0.0,"g":1e-6,"h":0.00001,"k":1E16,"l":2.5e+3,"p":123.456e-7})", true},
      {R"({"a":1e400})", false},
      {R"({"a":1e-400})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":-})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e})", false},
      {R"({"a":tru})", false},
      {R"({"a":truex})", false},
      {R"({"a":nul})", false},
      {R"({"a":"\ud83d"})", false},
      {R"({"a":"\ude00"})", false},
      {R"({"a":"\ud83d\u0041"})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12g4"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xC3\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"\xE0\x80\xAF\"}", false},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {R"({"a":"x","a":"y"})", false},
      {R"({"a":[1,2],"b":"x"})", false},
      {R"({"a":{"b":1}})", false},
      {R"({"t\u0079pe":"chunk"})", false},
      {R"({"a":"x"} trailing)", false},
      {R"({"a":"x",})", false},
      {R"({"a" "x"})", false},
      {R"({"a":"unterminated)", false},
      {R"(["a"])", false},
      {R"("a")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case gets a fresh reader, so no members carry over from an earlier line.
    FlatLine fast;
    const bool took = fast.read(c.line);
    EXPECT_EQ(took, c.fast);
    // With exceptions turned off, a refused line comes back as a discarded value instead of
    // throwing. This lets the declined cases run through the loop without any handling.
    const json parsed = json::parse(c.line, nullptr, /*allow_exceptions=*/false);
    if (!took) continue;
    ASSERT_FALSE(parsed.is_discarded()) << "the fast reader took a line JSON refuses";
    ASSERT_TRUE(parsed.is_object());
    // Filling a FlatLine from the parsed object gives the reference members that the fast reader's
    // output is checked against.
    FlatLine full;
    full.assign(parsed);
    // Iterating over the parser's keys means any key the fast reader dropped makes find return
    // null and fails the assert.
    for (const auto& [key, value] : parsed.items()) {
      SCOPED_TRACE(key);
      const FlatLine::Member* a = fast.find(key);
      const FlatLine::Member* b = full.find(key);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(a->kind, b->kind);
      EXPECT_EQ(fast.text(*a), full.text(*b));
      EXPECT_EQ(a->i, b->i);
      EXPECT_EQ(a->u, b->u);
      // The doubles are compared with memcmp so that -0.0 and 0.0 count as different. This makes
      // the check bit for bit, as the case with "f":-0.0 needs.
      EXPECT_EQ(std::memcmp(&a->d, &b->d, sizeof a->d), 0);
      EXPECT_EQ(a->b, b->b);
    }
  }
}

TEST(FlatLine, ParsedObjectsKeepNestedMembersApart) {
  FlatLine line;
  line.assign(json::parse(R"({"a":[1],"b":{"c":2},"d":"x"})"));
  ASSERT_NE(line.find("a"), nullptr);
  // Arrays and objects get the kind kOther, while the flat string member "d" keeps its text.
  EXPECT_EQ(line.find("a")->kind, FlatLine::Kind::kOther);
  EXPECT_EQ(line.find("b")->kind, FlatLine::Kind::kOther);
  EXPECT_EQ(line.text(*line.find("d")), "x");
  EXPECT_EQ(line.find("e"), nullptr);
}

}  // namespace
}  // namespace tarnwick::cli::commands::io

/*
 * Checks read_lines, which hands each non-blank line of a file to a callback and returns how many
 * lines were counted as not decoding. Invalid UTF-8 fails the whole read. read_all keeps every
 * line it is handed and rejects those starting with 'x', so the tests see both the split lines and
 * the count.
 */
#include "core/session/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/session/session_fixture.hpp"

namespace tarnwick::session {
namespace {

struct Read {
  std::vector<std::string> lines;
  uint64_t skipped = 0;
};

// Every line handed over is kept; lines starting with "x" count as not decoding.
Result<Read> read_all(const std::filesystem::path& p, size_t max_line = kMaxLineBytes) {
  Read r;
  auto got = read_lines(
      p,
      [&](std::string_view line) {
        r.lines.emplace_back(line);
        // Returning false marks a line as not decoding, and that is what read_lines counts.
        return line.empty() || line[0] != 'x';
      },
      max_line);
  if (!got.ok()) return got.error();
  r.skipped = *got;
  return r;
}

TEST(LineReader, SplitsLinesLikeTheTranscriptRules) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    uint64_t skipped;
  };
  // A line of only white space, including multi-byte white-space characters, is dropped before the
  // callback. A lone carriage return or a byte-order mark stays as content.
  const std::vector<Case> cases = {
      {"lf and crlf read alike", "a\r\nb\nc\r\n", {"a", "b", "c"}, 0},
      {"no final line feed keeps the last line", "a\nb", {"a", "b"}, 0},
      {"blank and white-space lines are skipped, not counted",
       "a\n\n   \n\t\r\n\xE3\x80\x80\xC2\xA0\nb\n", {"a", "b"}, 0},
      {"a line that does not decode is counted", "a\nxjunk\nb\n", {"a", "xjunk", "b"}, 1},
      {"a lone carriage return inside a line stays", "a\rb\n", {"a\rb"}, 0},
      {"a byte-order mark is not white space", "\xEF\xBB\xBF{}\n", {"\xEF\xBB\xBF{}"}, 0},
      {"empty file", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_all(dir.write("t.jsonl", c.bytes));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->lines, c.lines);
    EXPECT_EQ(r->skipped, c.skipped);
  }
}

TEST(LineReader, OverlongLinesAreSkippedUndecodedAcrossChunks) {
  testing::TempDir dir;
  // Lines far longer than one read chunk, both within and over the limit.
  const std::string big(3u << 20, 'a');
  auto r = read_all(dir.write("t.jsonl", "first\n" + big + "\n" + big + "b\nlast"),
                    big.size());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->lines.size(), 3u);
  EXPECT_EQ(r->lines[0], "first");
  EXPECT_EQ(r->lines[1].size(), big.size());
  EXPECT_EQ(r->lines[2], "last");
  EXPECT_EQ(r->skipped, 1u);

  // An over-long last line without a line feed counts too.
  auto tail = read_all(dir.write("u.jsonl", "first\n" + big), 10);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->lines, std::vector<std::string>{"first"});
  EXPECT_EQ(tail->skipped, 1u);
}

TEST(LineReader, InvalidUtf8AnywhereFailsTheWholeRead) {
  testing::TempDir dir;
  const std::string big(2u << 20, 'a');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"stray continuation byte", "a\n\x80\n"},
      {"overlong encoding", "a\n\xC0\xAF\n"},
      {"encoded surrogate", "\xED\xA0\x80\n"},
      {"cut sequence at the end", "a\n\xE2\x82"},
      {"inside an over-long skipped line", "a\n" + big + "\xFF" + big + "\nb\n"},
  };
  // The limit of 1024 makes the last case's line over-long. Its bytes are still checked for UTF-8
  // even though the line is never handed over.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto r = read_all(dir.write("t.jsonl", bytes), 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kInvalidUtf8);
  }
  // A sequence split by the read chunk boundary is fine.
  std::string straddle(1u << 20, 'a');
  straddle.back() = '\xE2';
  straddle += "\x82\xAC\n";
  EXPECT_TRUE(read_all(dir.write("s.jsonl", straddle)).ok());
}

TEST(LineReader, ReportsTheSystemErrorForAFolder) {
  testing::TempDir dir;
  // The message is the system's text for reading a directory, passed through unchanged.
  auto r = read_all(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Is a directory");
}

}  // namespace
}  // namespace tarnwick::session

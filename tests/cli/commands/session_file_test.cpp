/*
 * Tests reading one session JSON file into turns and listing the session files of a folder.
 * read_session_file returns either turns or an error whose text these cases pin exactly. A warning
 * about skipped turns goes to the given stream only on success; failures write nothing there.
 */
#include "cli/commands/maintenance/session_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;
using Turns = std::vector<::tarnwick::distill::Turn>;

// Writes in binary so that bytes such as the invalid UTF-8 case reach the file unchanged.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadSessionFile, TurnFormsAndErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
    Turns turns = {};
    std::string warning = {};
  };
  // Traced: an array turn takes speaker then message, so ["user","hello","extra"] keeps two fields
  // and the number 42 becomes "". An object without a string speaker gets "user", but an empty
  // speaker is kept. ["one"] becomes a user turn with no text. "bare", 3, null and [1,2] are
  // skipped, which gives the count of 4. A non-empty string date is checked before turns.
  const Case cases[] = {
      {"arrays, objects and skipped turns",
       R"({"date":"2024-01-02","extra":1,"turns":[["user","hello","extra"],["assistant",42],
          {"message":"no speaker"},{"speaker":"","message":"hi"},{"speaker":7},
          ["one"],"bare",3,null,[1,2]]})",
       "",
       {{"user", "hello"}, {"assistant", ""}, {"user", "no speaker"}, {"", "hi"}, {"user", ""},
        {"user", ""}},
       "skipped 4 malformed turn(s)\n"},
      {"empty turns", R"({"date":"d","turns":[]})", "", {}},
      {"empty date", R"({"date":"","turns":[]})", "missing 'date'"},
      {"numeric date", R"({"date":20240102,"turns":[]})", "missing 'date'"},
      {"not an object", R"([{"date":"d","turns":[]}])", "missing 'date'"},
      {"empty object", "{}", "missing 'date'"},
      {"date checked first", R"({"turns":{}})", "missing 'date'"},
      {"turns an object", R"({"date":"d","turns":{}})", "missing 'turns' array"},
      {"no turns", R"({"date":"d"})", "missing 'turns' array"},
      {"not UTF-8", "{\"date\":\"d\xff\",\"turns\":[]}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "s.json";
    write(path, c.text);
    std::ostringstream err;
    auto session = read_session_file(path, err);
    // Each failure leaves the warning stream empty.
    if (!c.error.empty()) {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().to_string(), c.error);
      EXPECT_EQ(err.str(), "");
      continue;
    }
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ(session->turns, c.turns);
    // The warning carries the warning mark and the file's path in front of the message.
    EXPECT_EQ(err.str(), c.warning.empty() ? "" : "⚠️ " + path.string() + ": " + c.warning);
  }
}

// Missing files and folders report the system's error text unchanged.
TEST(ReadSessionFile, UnreadableInputFailsCleanly) {
  TempDir dir;
  std::ostringstream err;

  write(dir.path() / "bad.json", "{\"date\": \"d\", \"turns\": [");
  auto bad = read_session_file(dir.path() / "bad.json", err);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("parse error"), std::string::npos);

  auto missing = read_session_file(dir.path() / "none.json", err);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");

  fs::create_directory(dir.path() / "x.json");
  auto folder = read_session_file(dir.path() / "x.json", err);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().to_string(), "Is a directory");

  // Sparse, so the test writes almost nothing; refused before it is read.
  const fs::path big = dir.path() / "big.json";
  write(big, "{");
  // The limit is 67108864 bytes. One byte over is refused by size with this exact text; a file
  // exactly at the limit still fails, on its content, but not as too large, so the limit itself is
  // allowed.
  fs::resize_file(big, kMaxSessionFileBytes + 1);
  auto large = read_session_file(big, err);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().to_string(),
            "session file too large: 67108865 bytes (limit 67108864)");
  fs::resize_file(big, kMaxSessionFileBytes);
  auto at_limit = read_session_file(big, err);
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().to_string().find("too large"), std::string::npos);

  // Two hundred unclosed nested arrays must yield an error and no warning.
  std::string deep(200, '[');
  write(dir.path() / "deep.json", "{\"date\":\"d\",\"turns\":" + deep);
  EXPECT_FALSE(read_session_file(dir.path() / "deep.json", err).ok());
  EXPECT_EQ(err.str(), "");
}

TEST(ListSessionFiles, JsonEntriesInByteOrder) {
  TempDir dir;
  // Only names ending in ".json" with that exact case count: "A.JSON" and "c.json.bak" are left
  // out. A name that is just ".json" is excluded, but "..json" is kept. The folder "old.json" is
  // listed too.
  for (const char* name : {"b.json", "a.json", "notes.txt", ".json", "A.JSON", "c.json.bak",
                           "B.json", "..json"}) {
    write(dir.path() / name, "{}");
  }
  fs::create_directory(dir.path() / "old.json");
  auto files = list_session_files(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.filename().string());
  // This is byte order: '.' sorts before 'B', which sorts before 'a'.
  EXPECT_EQ(names, (std::vector<std::string>{"..json", "B.json", "a.json", "b.json", "old.json"}));

  // A missing folder is an error, not an empty list.
  auto missing = list_session_files(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli::commands::maintenance

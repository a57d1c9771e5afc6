/*
 * Tests the token source: which files a folder or path yields, and how a tokens file is parsed
 * into raw and sha256-digest entries. It also covers how a presented token is matched and how a
 * registry refreshes by modification time. Refresh drops removed files and keeps the last good map
 * when a file fails to parse. TokensDir gives each test its own temp folder and a write helper
 * that can pin a file's modification time.
 */
#include "cli/http/tenant_tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::cli::tenant {
namespace {

namespace fs = std::filesystem;

class TokensDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw-tokens-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // With mtime 0 the file keeps the time of the write; otherwise access and modification times are
  // set to mtime seconds, so tests control what refresh compares.
  std::string write(const std::string& name, const std::string& text, int64_t mtime = 0) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    if (mtime) {
      utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
      ::utime(p.c_str(), &times);
    }
    return p.string();
  }
  fs::path root_;
};

TEST_F(TokensDir, ListsLowerCaseJsonFilesInByteOrder) {
  write("b.json", "{}");
  write("A.json", "{}");
  write("upper.JSON", "{}");
  write(".json", "{}");
  write("notes.txt", "{}");
  fs::create_directories(root_ / "sub.json");
  // Only names ending in lower-case ".json" with a non-empty stem are kept, in byte order, so
  // "A.json" comes before "b.json"; a directory with such a name is listed too.
  EXPECT_EQ(token_source_files(root_.string()),
            (std::vector<std::string>{(root_ / "A.json").string(), (root_ / "b.json").string(),
                                      (root_ / "sub.json").string()}));
  // A path that is not a folder comes back as the single source, even when missing or not named
  // .json.
  const std::string missing = (root_ / "missing.json").string();
  EXPECT_EQ(token_source_files(missing), std::vector<std::string>{missing});
  EXPECT_EQ(token_source_files(root_ / "notes.txt"),
            std::vector<std::string>{(root_ / "notes.txt").string()});
}

TEST_F(TokensDir, ReadsUsableEntriesAndRefusesOtherShapes) {
  const std::string digest = "sha256:" + token_digest("second");
  // Of four entries only two are kept: the whitespace-only key and the whitespace-only value are
  // dropped.
  const auto four =
      load_tokens_file(write("four.json", "{\"first\": \"acme\", \"" + digest +
                                              "\": \"beta\", \"  \": \"x\", \"t\": \" \"}"));
  ASSERT_TRUE(four.ok()) << four.error().to_string();
  EXPECT_EQ(four->size(), 2u);
  EXPECT_EQ(find_token(*four, "first", token_digest("first")), "acme");
  EXPECT_EQ(find_token(*four, "second", token_digest("second")), "beta");

  // A repeated key keeps its last value.
  const auto dup = load_tokens_file(write("dup.json", "{\"a\":\"1\",\"a\":\"2\"}"));
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->at("a"), "2");
  // JSON escapes, including a surrogate pair, are decoded to UTF-8 in both keys and values.
  const auto escaped = load_tokens_file(write("esc.json", " {\"t\\u00e9\":\"\\ud83d\\ude00\"}\n"));
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->at("t\xc3\xa9"), "\xf0\x9f\x98\x80");
  const auto empty = load_tokens_file(write("empty.json", "{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  struct Bad {
    const char* name;
    std::string text;
    const char* where;
  };
  // Each parse error names a line and column where known, and no message may quote the token text.
  const Bad bad[] = {
      {"number value", "{\n  \"secret-token\": 5}", "line 2 column 19"},
      {"nested object", "{\"secret-token\": {}}", "line 1"},
      {"array", "[\"secret-token\"]", "line 1 column 1"},
      {"trailing text", "{\"secret-token\":\"a\"} x", "line 1"},
      {"unterminated", "{\"secret-token", "line 1"},
      {"invalid UTF-8", "{\"secret-token\xff\":\"a\"}", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const auto r = load_tokens_file(write("bad.json", c.text));
    ASSERT_FALSE(r.ok());
    const std::string message = r.error().to_string();
    EXPECT_NE(message.find(c.where), std::string::npos) << message;
    EXPECT_EQ(message.find("secret-token"), std::string::npos) << message;
  }
  EXPECT_FALSE(load_tokens_file((root_ / "missing.json").string()).ok());
}

TEST(FindToken, RawAndDigestEntries) {
  const std::string d = token_digest("tok");
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    TokenMap map;
    bool match;
  };
  // Digest entries match only with the lower-case "sha256:" prefix and a lower-case digest; raw
  // entries must equal the token exactly.
  const Case cases[] = {
      {"raw", {{"tok", "t"}}, true},
      {"digest", {{"sha256:" + d, "t"}}, true},
      {"digest in capitals", {{"sha256:" + upper, "t"}}, false},
      {"raw with a leading space", {{" tok", "t"}}, false},
      {"prefix alone", {{"sha256:", "t"}}, false},
      {"prefix in capitals is a raw entry", {{"SHA256:" + d, "t"}}, false},
      {"other token", {{"toke", "t"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_token(c.map, "tok", d).has_value(), c.match);
  }
  // A bare prefix entry never matches, even for the token "sha256:" itself.
  EXPECT_EQ(find_token({{"sha256:", "t"}}, "sha256:", token_digest("sha256:")), std::nullopt);
  EXPECT_EQ(token_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(TokensDir, RefreshReloadsRevokesAndKeepsTheLastGoodMap) {
  const int64_t t0 = 1'700'000'000;
  write("a.json", "{\"tok-a\":\"A\"}", t0);
  write("b.json", "{\"tok-b\":\"B\"}", t0);
  std::ostringstream err;
  auto registry = load_token_source(root_.string(), err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(registry->entry_count(), 2u);

  // Same time, new content: not looked at.
  write("a.json", "{\"tok-new\":\"A\"}", t0);
  refresh_tokens(*registry);
  EXPECT_EQ(resolve_tenant(*registry, "tok-a"), "A");

  // Unparsable: the last good map stays.
  write("a.json", "{broken", t0 + 1);
  refresh_tokens(*registry);
  EXPECT_EQ(resolve_tenant(*registry, "tok-a"), "A");

  // Fixed: the new tokens replace the old.
  write("a.json", "{\"tok-a2\":\"A\"}", t0 + 2);
  refresh_tokens(*registry);
  EXPECT_EQ(resolve_tenant(*registry, "tok-a"), std::nullopt);
  EXPECT_EQ(resolve_tenant(*registry, "tok-a2"), "A");

  // A file leaving the folder takes its tokens with it.
  fs::remove(root_ / "b.json");
  refresh_tokens(*registry);
  EXPECT_EQ(resolve_tenant(*registry, "tok-b"), std::nullopt);
  EXPECT_EQ(registry->entry_count(), 1u);
}

TEST_F(TokensDir, SingleFileSourceThatDisappearsLosesItsTokens) {
  const std::string path = write("tokens.json", "{\"tok\":\"T\"}", 1'700'000'000);
  std::ostringstream err;
  auto registry = load_token_source(path, err);
  EXPECT_EQ(resolve_tenant(*registry, "tok"), "T");
  // A single-file source that vanishes resolves nothing until the file returns with a newer time.
  fs::remove(path);
  refresh_tokens(*registry);
  EXPECT_EQ(resolve_tenant(*registry, "tok"), std::nullopt);
  write("tokens.json", "{\"tok\":\"T2\"}", 1'700'000'100);
  refresh_tokens(*registry);
  EXPECT_EQ(resolve_tenant(*registry, "tok"), "T2");
}

TEST_F(TokensDir, StartUpWarnings) {
  std::ostringstream missing, empty;
  // A missing source warns that it cannot be loaded and names the setting that points to it.
  auto none = load_token_source((root_ / "nope.json").string(), missing);
  EXPECT_NE(missing.str().find("cannot be loaded"), std::string::npos);
  EXPECT_NE(missing.str().find("TARNWICK_TOKENS_FILE"), std::string::npos);
  EXPECT_EQ(none->entry_count(), 0u);
  auto blank = load_token_source(write("t.json", "{}"), empty);
  // A source that parses but holds no entries is warned about separately.
  EXPECT_NE(empty.str().find("no usable token entries"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli::tenant

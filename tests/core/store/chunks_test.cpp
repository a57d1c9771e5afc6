/*
 * Exercises chunk storage through a store fixture. get_or_insert_chunk returns the existing id
 * when the text matches byte for byte; otherwise it mints an id from a hint letter, the creation
 * time and a shared sequence, retrying when that id is taken. When it stores new text, it writes a
 * stderr line for each stored chunk whose sparse code lies within Hamming distance 2, and these
 * tests capture stderr to check those lines. index_chunk posts each distinct token once per chunk
 * id, and bm25_index is read back to check the tokens and their row order.
 */
#include "core/store/chunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "core/hippocampus/sparse_code.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/edges.hpp"
#include "core/store/token_index.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class ChunksTest : public StoreTest {
 protected:
  // Checks out a fresh connection for each call and stores with created_at fixed at 1700, so ids
  // read as the hint letter, then 1700, then the sequence value.
  Result<std::string> chunk(std::string_view text, std::string_view hint = "d") {
    auto conn = checkout_connection(store());
    EXPECT_TRUE(conn.ok());
    return get_or_insert_chunk(**conn, text, 1700, hint);
  }
  std::string stderr_of(std::string_view text, std::string_view hint = "d") {
    ::testing::internal::CaptureStderr();
    auto id = chunk(text, hint);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(ChunksTest, ExactTextIsReusedAndOtherwiseANewIdIsMinted) {
  // Seeding the sequence at 5 makes the first minted id d17005; each later new text takes the next
  // value, so the case and spacing variants get 6 and 7, and the last two texts get 8 and 9.
  CHUNK_ID_SEQ.store(5);
  auto first = chunk("Use Redis for the session cache");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "d17005");
  // Reusing a chunk prints nothing and consumes no sequence value.
  EXPECT_EQ(stderr_of("Use Redis for the session cache"), "");
  // The hint only shapes new ids, so the reused chunk keeps its d prefix.
  EXPECT_EQ(*chunk("Use Redis for the session cache", "o"), "d17005");
  // Reuse is byte-exact.
  EXPECT_NE(*chunk("use redis for the session cache"), *first);
  EXPECT_NE(*chunk("Use Redis for the  session cache"), *first);
  // An empty hint falls back to a c prefix, and the hint "out" contributes only its o.
  EXPECT_EQ(*chunk("plain", ""), "c17008");
  EXPECT_EQ(*chunk("outcome", "out"), "o17009");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 5);
  // New chunks store the text form of their sparse code, which is what the near-duplicate scan
  // compares against.
  EXPECT_EQ(text("SELECT sparse_code FROM chunks WHERE id = 'c17008'"),
            hippocampus::sparse_code_text(hippocampus::sparse_code("plain")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index WHERE chunk_id = 'd17005'"), 4);  // "for", "the" are stop words
}

TEST_F(ChunksTest, IdClashesAreRetriedThenReported) {
  // With the sequence at 1 and ids d17001 and d17002 already taken, the call skips both and
  // settles on d17003.
  CHUNK_ID_SEQ.store(1);
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d17001', 'a', 1), ('d17002', 'b', 1)");
  auto id = chunk("fresh text");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "d17003");

  // Here d170010 through d170013 are taken, so all four attempts starting from value 10 clash and
  // the call fails without trying 14 or inserting a row.
  CHUNK_ID_SEQ.store(10);
  for (int i = 10; i < 14; ++i) {
    exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1700" + std::to_string(i) +
         "', 'x', 1)");
  }
  auto clash = chunk("another text");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(), "chunk id collision after 4 retries");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE text = 'another text'"), 0);
}

// A stored code at Hamming distance `bits` from the code of `text`, flipping bits spread over
// the code so that several hex blocks differ.
std::string code_near(std::string_view text, int bits) {
  auto code = hippocampus::sparse_code(text);
  // Bits 0 to 63 live in lo and bits 64 to 127 in hi; bits = 2 flips lo bit 3 and hi bit 6 (70 -
  // 64), giving a code exactly two bits away. Only three positions exist, so bits must not exceed
  // 3.
  const int positions[] = {3, 70, 121};
  for (int i = 0; i < bits; ++i) {
    int p = positions[i];
    if (p < 64) code.lo ^= uint64_t{1} << p;
    else code.hi ^= uint64_t{1} << (p - 64);
  }
  return hippocampus::sparse_code_text(code);
}

TEST_F(ChunksTest, NearDuplicatesAreReportedButKeptApart) {
  const std::string text = "deploy the billing service on friday";  // 36 characters
  const std::string line_a =
      "chunk reuse: near-duplicate of near2 (hamming \u2264 2) \u2014 exact text differs, keeping "
      "separate node\n";
  // Each row probes one filter. near2 (distance 2) and upper (distance 1, hex in capitals) should
  // match. far3 is too far, short has the exact code but text under 20 characters, and bad's
  // non-hex code must be skipped without failing the call.
  exec("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES "
       "('near2', 'an older chunk of twenty+ chars', 1, '" + code_near(text, 2) + "'),"
       "('far3', 'another older chunk, long enough', 1, '" + code_near(text, 3) + "'),"
       "('short', 'tiny', 1, '" + code_near(text, 0) + "'),"
       "('bad', 'a long chunk with a broken code', 1, 'zz-not-hex'),"
       "('upper', 'a long chunk with an upper code', 1, upper('" + code_near(text, 1) + "'))");
  std::string err = stderr_of(text);
  EXPECT_NE(err.find(line_a), std::string::npos) << err;
  EXPECT_NE(err.find("near-duplicate of upper "), std::string::npos) << err;
  EXPECT_EQ(err.find("far3"), std::string::npos);
  EXPECT_EQ(err.find("short"), std::string::npos);
  EXPECT_EQ(err.find("bad"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE text = '" + text + "'"), 1);
}

// A chunk matching through several code blocks is reported once, and reports come in id order
// whatever block or insertion order found them; a row that is not text ends the lookup with its
// error once the text rows before it (text orders before blobs) are reported.
TEST_F(ChunksTest, NearDuplicatesAreReportedOnceInIdOrder) {
  const std::string text = "deploy the billing service on friday";
  const auto line = [](std::string_view id) {
    return "chunk reuse: near-duplicate of " + std::string(id) +
           " (hamming \u2264 2) \u2014 exact text differs, keeping separate node\n";
  };
  // Rows go in as zeta, mid, alpha so that insertion order differs from id order; alpha2 sits at
  // distance 3 and must not appear.
  exec("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES "
       "('zeta', 'a long chunk that comes in first', 1, '" + code_near(text, 1) + "'),"
       "('mid', 'a long chunk with an upper code', 1, upper('" + code_near(text, 2) + "')),"
       "('alpha', 'a long chunk with the very code', 1, '" + code_near(text, 0) + "'),"
       "('alpha2', 'an unrelated long chunk of text', 1, '" + code_near(text, 3) + "')");
  EXPECT_EQ(stderr_of(text), line("alpha") + line("mid") + line("zeta"));

  exec("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES "
       "(x'626c6f62', 'a long chunk under a blob id', 1, '" + code_near(text, 1) + "')");
  // Removing the chunk stored above makes the next call insert again instead of reusing it, so the
  // scan runs once more.
  exec("DELETE FROM chunks WHERE text = '" + text + "'");
  ::testing::internal::CaptureStderr();
  auto failed = chunk(text);
  const std::string before = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Invalid column type Blob at index: 0, name: id");
  // Reports already written stay on stderr even though the call then fails.
  EXPECT_EQ(before, line("alpha") + line("mid") + line("zeta"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE text = '" + text + "'"), 0);
}

TEST_F(ChunksTest, ShortTextsSkipTheNearDuplicateScan) {
  const std::string nineteen = "abcdefghij klmnopqr";  // 19 characters
  const std::string twenty = nineteen + "s";
  ASSERT_EQ(nineteen.size(), 19u);
  exec("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES "
       "('twin19', 'a long enough chunk text here', 1, '" + code_near(nineteen, 0) + "'),"
       "('twin20', 'another long enough chunk text', 1, '" + code_near(twenty, 0) + "')");
  // At 19 characters the scan is skipped, even though twin19 holds exactly the same code.
  EXPECT_EQ(stderr_of(nineteen), "");
  // One more character reaches the 20-character limit, and the twin is reported.
  EXPECT_NE(stderr_of(twenty).find("near-duplicate of twin20 "), std::string::npos);
}

TEST_F(ChunksTest, NearDuplicateLookupUsesTheCodeIndexes) {
  auto conn = checkout_connection(store());
  // The query filters on the first 11 characters of sparse_code along with the NULL and length
  // conditions; column 3 of each EXPLAIN QUERY PLAN row is the detail text naming any index used.
  auto plan = (*conn)->prepare_uncached(
      "EXPLAIN QUERY PLAN SELECT id, sparse_code FROM chunks WHERE sparse_code IS NOT NULL AND "
      "length(text) >= 20 AND substr(sparse_code, 1, 11) = 'x'");
  ASSERT_TRUE(plan.ok());
  std::string details;
  while (*plan->step()) details += std::string(plan->text_view_at(3)) + "\n";
  EXPECT_NE(details.find("idx_chunks_code_a"), std::string::npos) << details;
}

TEST_F(ChunksTest, TokenIndexPostsEachPairOnce) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // Repeating a token within one text, or indexing the same key again, posts nothing new.
  ASSERT_TRUE(index_chunk(**conn, "k1", "getUserName getUserName").ok());
  ASSERT_TRUE(index_chunk(**conn, "k1", "getUserName").ok());
  ASSERT_TRUE(index_chunk(**conn, "k2", "the and of").ok());
  ASSERT_TRUE(index_chunk(**conn, "k3", "数据库").ok());
  // camelCase words are split into lowercase parts and also kept whole.
  EXPECT_EQ(text("SELECT group_concat(token, ',') FROM (SELECT token FROM bm25_index "
                 "WHERE chunk_id = 'k1' ORDER BY token)"),
            "get,getusername,name,user");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index WHERE chunk_id = 'k2'"), 0);
  // Chinese text is posted as overlapping two-character pieces.
  EXPECT_EQ(text("SELECT group_concat(token, ',') FROM (SELECT token FROM bm25_index "
                 "WHERE chunk_id = 'k3' ORDER BY token)"),
            "据库,数据");
}

// Postings go in as rows in the order each token is first used, with row ids following on
// without gaps whatever path writes them (one statement for a plain list of tokens, one per token
// otherwise), and pairs already posted are passed over.
TEST_F(ChunksTest, PostingsAreWrittenInFirstUseOrder) {
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"a", "deploy the parserCache with retryPolicy parser deploy"},
      {"b", "single"},
      {"c", "数据库 migration 数据库 über straße"},
      {"d", "x1 y2 x1 z3 getHTTPResponse"},
      {"a", "deploy again with a NewToken"},  // partly posted already under "a"
  };
  // Built from the tokenizer itself and deduplicated per token and key, so it follows whatever
  // tokens the tokenizer yields.
  std::vector<std::pair<std::string, std::string>> expected;  // (token, key) in row id order
  std::unordered_set<std::string> posted;
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& token : tokenizer::tokenize(c.text, true)) {
      // The 0x1f byte separates token from key, so two different pairs cannot join into the same
      // string.
      if (posted.insert(token + '\x1f' + c.key).second) expected.emplace_back(token, c.key);
    }
    ASSERT_TRUE(index_chunk(**conn, c.key, c.text).ok());
  }
  auto rows =
      (*conn)->prepare_uncached("SELECT token, chunk_id, rowid FROM bm25_index ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::string, std::string>> got;
  int64_t last_rowid = 0;
  while (*rows->step()) {
    got.emplace_back(rows->text_view_at(0), rows->text_view_at(1));
    // Row ids must run 1, 2, 3 onward with no gaps across all five index_chunk calls.
    EXPECT_EQ(rows->int64_at(2), last_rowid + 1);
    last_rowid = rows->int64_at(2);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace tarnwick::store

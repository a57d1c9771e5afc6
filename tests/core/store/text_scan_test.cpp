#include "core/store/text_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/store/chains.hpp"
#include "tests/core/memory/causal/causal_fixture.hpp"

namespace tarnwick::store {
namespace {

using causal_testing::CausalTest;
using namespace std::string_literals;

TEST(LikeLiteralAscii, LongestFoldedAsciiRunBetweenWildcardsAndNonAscii) {
  struct Case {
    std::string pattern, literal;
  } cases[] = {
      {"%Crash%", "crash"},
      {"%cr_sh on%", "sh on"},
      {"%a%bcd%ef%", "bcd"},
      {"%Grüße aus Köln%", "e aus k"},
      {"%\xC3\x89tat%", "tat"},  // É is never folded by LIKE, nor used
      {"%ÄÖÜ%", ""},
      {"%%", ""},
      {"%_%", ""},
      {"%ab\0cdef%"s, "ab"},  // LIKE stops reading at NUL
      {"%\x80xyz\xC3%", "xyz"},
      {"%[x]\\y%", "[x]\\y"},  // no escape character, no sets: plain characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(like_literal_ascii(c.pattern), c.literal);
  }
}

// The copy's search tests many starting places at once: a literal at every offset around those
// blocks, at the very start and end of the copy, straddling two chunks, or cut short at the end
// must give exactly the chunks that hold it.
class ChunkSearch : public CausalTest {};

TEST_F(ChunkSearch, FindsEveryChunkHoldingTheLiteralWherever) {
  std::vector<std::string> texts;
  for (const std::string needle : {"ok", "tok5", "needle in a haystack!"}) {
    for (size_t pad = 0; pad < 40; ++pad) {
      texts.push_back(std::string(pad, 'x') + needle + std::string(pad % 7, 'y'));
      texts.push_back(std::string(pad, 'z') + needle.substr(0, needle.size() - 1));  // cut short
      texts.push_back(needle.substr(1) + std::string(pad, 'x'));                      // starts late
    }
  }
  texts.push_back("TOK5 and tOk5");  // folded
  for (size_t i = 0; i < texts.size(); ++i) chunk("c" + std::to_string(i), texts[i]);
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  for (const std::string needle : {"ok", "tok5", "needle in a haystack!", "x", "xz", "5y"}) {
    SCOPED_TRACE(needle);
    auto found = chunks_containing(store(), **conn, needle);
    ASSERT_TRUE(found.ok());
    std::vector<int64_t> expected;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (fold_ascii(texts[i]).find(needle) != std::string::npos) {
        expected.push_back(static_cast<int64_t>(i + 1));
      }
    }
    EXPECT_EQ(found->rowids, expected);
  }
}

// Random chunk texts and edges; every chain query through the chunk text copy must give exactly
// what the full scan gives, while chunks are added, replaced and removed between queries.
class TextScanEquivalence : public CausalTest {
 protected:
  std::mt19937 rng{20240611};

  // Letters in both cases, LIKE's wildcards as plain text, non-ASCII letters whose case LIKE
  // does not fold, and bytes that are not valid UTF-8.
  std::string random_text(size_t max_len) {
    static const std::vector<std::string> pieces = {
        "a",  "b", "A", "B", "c", "C", " ",    "%",    "_",        "ab",
        "AB", "É", "é", "ß", "İ", "ı", "\x80", "\xC3", "\xC0\x80", "\xEF\xBF\xBD",
        "\\", "x"};
    std::string s;
    const size_t n = rng() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  }

  std::string random_query() {
    // Mostly pieces of existing texts, so that matches exist; sometimes wildcards on top.
    std::string q = random_text(4);
    if (rng() % 3 == 0) q.insert(rng() % (q.size() + 1), rng() % 2 ? "%" : "_");
    return q;
  }

  int next_chunk = 0;
  std::vector<std::string> ids;

  void add_chunks(int n) {
    for (int i = 0; i < n; ++i) {
      ids.push_back("c" + std::to_string(next_chunk++));
      chunk(ids.back(), random_text(8));
    }
  }
  void add_edges(int n) {
    for (int i = 0; i < n; ++i) {
      const auto& from = ids[rng() % ids.size()];
      const auto& to = ids[rng() % ids.size()];
      edge({.from = from, .to = to, .confidence = 0.5 + 0.5 * (rng() % 3) / 2.0});
    }
  }

  void expect_same(const std::string& q) {
    SCOPED_TRACE(::testing::PrintToString(q));
    auto fast = query_cause_chains(store(), q, 3, 0.5);
    auto slow = query_cause_chains_scan(store(), q, 3, 0.5);
    ASSERT_TRUE(fast.ok() && slow.ok());
    ASSERT_EQ(fast->size(), slow->size());
    for (size_t i = 0; i < fast->size(); ++i) {
      ASSERT_EQ((*fast)[i].size(), (*slow)[i].size());
      for (size_t h = 0; h < (*fast)[i].size(); ++h) {
        EXPECT_EQ((*fast)[i][h].edge_id, (*slow)[i][h].edge_id);
        EXPECT_EQ((*fast)[i][h].to_text, (*slow)[i][h].to_text);
      }
    }
    const ForwardSeeds seeds{ForwardSeeds::Kind::kDecisionTextLike, {"%" + q + "%"}};
    auto fwd = query_forward_chains(store(), seeds, 3);
    auto fwd_slow = query_forward_chains_scan(store(), seeds, 3);
    ASSERT_TRUE(fwd.ok() && fwd_slow.ok());
    ASSERT_EQ(fwd->size(), fwd_slow->size());
    for (size_t i = 0; i < fwd->size(); ++i) {
      ASSERT_EQ((*fwd)[i].size(), (*fwd_slow)[i].size());
      EXPECT_EQ((*fwd)[i].front().edge_id, (*fwd_slow)[i].front().edge_id);
      EXPECT_EQ((*fwd)[i].back().edge_id, (*fwd_slow)[i].back().edge_id);
    }
  }

  // Removes the chunks matching `where`, with the edges that touch them.
  void remove_chunks(const std::string& where) {
    const std::string sel = "SELECT id FROM chunks WHERE " + where;
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(sel);
    ASSERT_TRUE(stmt.ok());
    std::set<std::string> gone;
    for (;;) {
      auto row = stmt->step();
      ASSERT_TRUE(row.ok());
      if (!*row) break;
      gone.insert(std::string(stmt->text_view_at(0)));
    }
    ASSERT_TRUE((*conn)
                    ->exec("DELETE FROM causal_edges WHERE from_id IN (" + sel + ") OR to_id IN (" +
                           sel + ")")
                    .ok());
    ASSERT_TRUE((*conn)->exec("DELETE FROM chunks WHERE " + where).ok());
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [&](const std::string& id) { return gone.count(id) > 0; }),
              ids.end());
  }

  // The copy's candidates hold every chunk LIKE matches.
  void expect_superset(const std::string& q) {
    const std::string pattern = "%" + q + "%";
    const std::string literal = like_literal_ascii(pattern);
    if (literal.empty()) return;
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto got = chunks_containing(store(), **conn, literal);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const std::set<int64_t> candidates(got->rowids.begin(), got->rowids.end());
    EXPECT_TRUE(std::is_sorted(got->rowids.begin(), got->rowids.end()));
    auto like = (*conn)->prepare_uncached("SELECT rowid FROM chunks WHERE text LIKE ?1");
    ASSERT_TRUE(like.ok());
    like->bind(1, pattern);
    for (;;) {
      auto row = like->step();
      ASSERT_TRUE(row.ok());
      if (!*row) break;
      EXPECT_TRUE(candidates.count(like->int64_at(0))) << ::testing::PrintToString(q);
    }
  }
};

TEST_F(TextScanEquivalence, ChainsMatchTheFullScanAcrossWrites) {
  add_chunks(300);
  add_edges(600);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 40; ++i) {
      const std::string q = random_query();
      expect_superset(q);
      expect_same(q);
    }
    switch (round) {
      case 0:  // new chunks and edges above the copy
        add_chunks(50);
        add_edges(100);
        break;
      case 1:  // a chunk rewritten by replacement (deleted, inserted anew)
        chunk(ids[5], "ZZ brand new TEXT");
        expect_same("brand new");
        break;
      case 2: {  // the last row replaced: it gets its rowid back with another text
        chunk(ids.back(), "last row REWRITTEN");
        expect_same("rewritten");
        break;
      }
      case 3:  // the last rows removed, then new rows given their rowids
        remove_chunks("rowid > (SELECT MAX(rowid) - 3 FROM chunks)");
        add_chunks(5);
        add_edges(20);
        break;
      case 4:  // every chunk removed: nothing to match
        remove_chunks("1");
        expect_same("a");
        expect_same("");
        add_chunks(40);
        add_edges(80);
        break;
      default:
        break;
    }
  }
}

// The walk leaves out seeds that lead nowhere only when the row budget cannot tell: under small
// budgets that cut the walk part way, every chain and its order must still be the scan's.
TEST_F(TextScanEquivalence, CauseChainsMatchTheScanUnderEveryRowBudget) {
  add_chunks(120);
  add_edges(250);
  // Seeds that lead nowhere: edges from chunks that no edge enters.
  for (int i = 0; i < 300; ++i) {
    const std::string leaf = "leaf" + std::to_string(i);
    chunk(leaf, random_text(8));
    edge({.from = leaf, .to = ids[rng() % ids.size()], .confidence = 0.5 + 0.25 * (rng() % 3)});
  }
  auto hops = [](const std::vector<Chain>& chains) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& c : chains) {
      out.emplace_back();
      for (const auto& h : c) out.back().push_back(h.edge_id);
    }
    return out;
  };
  size_t compared = 0;
  for (int64_t budget : {1, 3, 8, 60, 150, 170, 190, 210, 250, 300, 400, 600, 1000, 100000}) {
    for (int i = 0; i < 20; ++i) {
      const std::string q = random_query();
      SCOPED_TRACE(::testing::PrintToString(q) + " budget " + std::to_string(budget));
      auto fast = query_cause_chains_budget(store(), q, 4, 0.3, budget, false);
      auto slow = query_cause_chains_budget(store(), q, 4, 0.3, budget, true);
      ASSERT_TRUE(fast.ok() && slow.ok());
      EXPECT_EQ(hops(*fast), hops(*slow));
      compared += slow->size();
    }
  }
  EXPECT_GT(compared, 0u);
}

// Forward walks from decision ids gather their seeds through the from_id index; every chain and
// its order must be those of the walk whose seeds come from a pass over every live edge.
TEST_F(TextScanEquivalence, ForwardWalksFromIdsMatchThePassOverLiveEdges) {
  add_chunks(80);
  const char* relations[] = {"caused", "enabled", "prevented", "co_occurrence", "no_effect"};
  for (int i = 0; i < 300; ++i) {
    edge({.from = ids[rng() % ids.size()],
          .to = ids[rng() % ids.size()],
          .confidence = 0.25 + 0.25 * (rng() % 4),
          .relation = relations[rng() % 5]});
  }
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->exec("UPDATE causal_edges SET valid_to = 5 WHERE id % 7 = 0").ok());
  auto hops = [](const std::vector<Chain>& chains) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& c : chains) {
      out.emplace_back();
      for (const auto& h : c) out.back().push_back(h.edge_id);
    }
    return out;
  };
  for (int i = 0; i < 60; ++i) {
    // Some ids twice, and one that names no chunk.
    std::vector<std::string> seeds = {"no such chunk"};
    for (size_t n = rng() % 6; n > 0; --n) seeds.push_back(ids[rng() % ids.size()]);
    if (seeds.size() > 2) seeds.push_back(seeds[1]);
    SCOPED_TRACE(::testing::PrintToString(seeds));
    const ForwardSeeds given{ForwardSeeds::Kind::kDecisionIds, seeds};
    auto fast = query_forward_chains(store(), given, 4);
    auto slow = query_forward_chains_scan(store(), given, 4);
    ASSERT_TRUE(fast.ok() && slow.ok());
    EXPECT_EQ(hops(*fast), hops(*slow));
  }
}

TEST_F(TextScanEquivalence, BroadAndOverlongPatternsBehaveAsTheScan) {
  add_chunks(60);
  add_edges(120);
  // Matching most chunks, or nothing ASCII to look for: the scan runs either way.
  for (const std::string q : {"", "a", "%", "_", "é", "ß_ı"}) expect_same(q);
  // Longer than LIKE accepts: matched all the same, and alike through the copy or the scan.
  const std::string huge(60000, 'a');
  auto fast = query_cause_chains(store(), huge, 3, 0.5);
  auto slow = query_cause_chains_scan(store(), huge, 3, 0.5);
  ASSERT_TRUE(slow.ok()) << slow.error().to_string();
  ASSERT_TRUE(fast.ok()) << fast.error().to_string();
  EXPECT_TRUE(fast->empty());
  EXPECT_TRUE(slow->empty());
}

// The matcher used for patterns past LIKE's limit gives LIKE's own answers: random texts and
// patterns (wildcards, letters in both cases, non-ASCII letters, malformed UTF-8, NULs) against
// SQLite's LIKE.
TEST_F(TextScanEquivalence, LikeMatchesAgreesWithSqlite) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  auto like = (*conn)->prepare_uncached("SELECT ?1 LIKE ?2");
  ASSERT_TRUE(like.ok());
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = random_text(10);
    std::string pattern = random_text(4);
    if (rng() % 2) pattern.insert(rng() % (pattern.size() + 1), rng() % 2 ? "%" : "_");
    if (rng() % 2) pattern = "%" + pattern + "%";
    if (rng() % 50 == 0) text.insert(rng() % (text.size() + 1), 1, '\0');
    if (rng() % 50 == 0) pattern.insert(rng() % (pattern.size() + 1), 1, '\0');
    like->reset();
    like->bind(1, text).bind(2, pattern);
    ASSERT_TRUE(*like->step());
    const bool want = like->int64_at(0) != 0;
    matched += want;
    ASSERT_EQ(like_matches(text, pattern), want)
        << ::testing::PrintToString(text) << " LIKE " << ::testing::PrintToString(pattern);
  }
  EXPECT_GT(matched, 1000);  // the cases are not all misses
}

// One decoded pattern tested against many texts answers each as LIKE does: wildcards at either
// end or alone, ASCII case folded and other case not, a backslash as a plain character (no
// ESCAPE), multi-byte characters taking one '_', malformed bytes, NULs, the empty pattern.
TEST_F(TextScanEquivalence, ADecodedPatternAnswersEveryTextAsLike) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  auto like = (*conn)->prepare_uncached("SELECT ?1 LIKE ?2");
  ASSERT_TRUE(like.ok());
  const std::vector<std::string> texts = {
      "", "a", "A", "ab", "abc", "xAbCx", "é", "É", "éé", "aé", "щука", "ЩУКА",
      "\\x", "a%b", "a_b", "\xFF", "\xFE", "\x80", "\xC3", "a\0b"s, "\xED\xA0\x80",
  };
  const std::vector<std::string> patterns = {
      "",    "%",   "%%",   "_",     "__",      "___",    "a",       "A",          "a%",
      "%a",  "%b%", "a_c",  "%BC%",  "é",       "É",      "_é",      "%щ%",        "щука",
      "\\%", "a\\%", "\xFF", "\xFD", "\x80", "a\0"s, "a\0c"s, "\xEF\xBF\xBD", "%\xC3%",
  };
  for (const auto& pattern : patterns) {
    const LikePattern decoded(pattern);
    for (const auto& text : texts) {
      like->reset();
      like->bind(1, text).bind(2, pattern);
      ASSERT_TRUE(*like->step());
      const bool want = like->int64_at(0) != 0;
      SCOPED_TRACE(::testing::PrintToString(text) + " LIKE " + ::testing::PrintToString(pattern));
      EXPECT_EQ(decoded.matches(text), want);
      EXPECT_EQ(like_matches(text, pattern), want);
    }
  }
}

// Past the limit: exactly the chunks the matcher accepts, found through the copy or by reading
// every chunk, and a shorter pattern SQLite takes that admits each of them.
TEST_F(TextScanEquivalence, OverlongPatternsMatchExactly) {
  const std::string trace = "Traceback: File \"app/__init__.py\", line 12, in <module>\n";
  std::string body;
  while (body.size() < 60000) body += trace;
  chunk("whole", "ERROR " + body + " END");
  chunk("other_case", "error " + body);
  chunk("cut_short", body.substr(0, 30000));
  chunk("no_prefix", "x" + body);
  chunk("wildcard", "eRRoR " + std::string(body).replace(body.find('_'), 1, "X"));
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  const std::string pattern = "%Error " + body + "%";
  ASSERT_FALSE(like_accepts(**conn, pattern));
  for (const bool use_copy : {true, false}) {
    SCOPED_TRACE(use_copy);
    auto found = chunks_matching_like(store(), **conn, pattern, use_copy);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(found->rowids, (std::vector<int64_t>{1, 2, 5}));
  }
  const std::string within = like_pattern_within(**conn, pattern);
  EXPECT_TRUE(like_accepts(**conn, within));
  EXPECT_TRUE(within.ends_with("%"));
  EXPECT_TRUE(like_matches("ERROR " + body, within));
  // A character is never cut in half.
  std::string accented(30001, 'a');
  for (int i = 0; i < 10000; ++i) accented += "é";
  EXPECT_TRUE(like_matches(accented, like_pattern_within(**conn, "%" + accented + "%")));
}

}  // namespace
}  // namespace tarnwick::store

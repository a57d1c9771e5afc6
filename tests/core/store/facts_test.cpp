/*
 * Tests recording, listing, invalidating and keyword-searching agent facts. record_fact writes a
 * fact row and posts its tokens into bm25_index under the chunk id "fact:<id>", and
 * search_facts_bm25 uses those postings to choose which live facts to load and score. The fixture
 * pins a fake clock at 1000 so stored timestamps are predictable. Most tests compare result ids
 * with hand-worked expectations; one randomized test compares them with scored_from_text, which
 * rebuilds a Bm25Index from each candidate's text and ranks it with bm25::score. The last test
 * covers the IN-list helpers.
 */
#include "core/store/facts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_map>

#include "core/bm25/bm25.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/in_list.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

class FactsTest : public StoreTest {
 protected:
  // Returns -1 when recording fails, after the failure has been recorded.
  int64_t fact(std::string_view key, std::string_view value, std::string_view scope = "user",
               double confidence = 0.8, std::string_view source = "agent") {
    auto id = record_fact(store(), key, value, confidence, scope, source);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : -1;
  }
  std::vector<int64_t> search(std::string_view query, std::optional<std::string_view> scope,
                              size_t limit = 10) {
    auto hits = search_facts_bm25(store(), query, scope, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    std::vector<int64_t> ids;
    if (hits.ok()) {
      for (const auto& f : *hits) ids.push_back(f.id);
    }
    return ids;
  }
  // The member is constructed with the fixture, so every write in a test starts at 1000 until the
  // test moves the clock.
  clock::ScopedFakeClock clock_{1'000};
};

TEST_F(FactsTest, RecordingIsAnUpsertThatRevives) {
  int64_t id = fact("editor", "prefers vim", "user", 0.5, "agent");
  clock_.set(2'000);
  // Recording the same key, value and scope again returns the same id: created_at stays 1000,
  // updated_at and source take the new values, and confidence 1.7 is clamped to 1.0.
  EXPECT_EQ(fact("editor", "prefers vim", "user", 1.7, "cli"), id);
  auto rows = *list_valid_facts(store(), std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].created_at, 1'000);
  EXPECT_EQ(rows[0].updated_at, 2'000);
  EXPECT_DOUBLE_EQ(rows[0].confidence, 1.0);
  EXPECT_EQ(rows[0].source, "cli");

  // invalidate_fact returns true only when it retires a live fact; a second call, or an unknown
  // id, returns false.
  EXPECT_TRUE(*invalidate_fact(store(), id));
  EXPECT_FALSE(*invalidate_fact(store(), id));
  EXPECT_FALSE(*invalidate_fact(store(), 4242));
  // A superseded_by value alone also hides the fact from both the listing and the search.
  exec("UPDATE agent_facts SET superseded_by = 7");
  EXPECT_TRUE(list_valid_facts(store(), std::nullopt, 10)->empty());
  EXPECT_TRUE(search("vim", std::nullopt).empty());
  // Recording the fact again revives the same row, clearing valid_to and superseded_by; the
  // COALESCE prints 'live' only when both are NULL, and -0.2 is clamped to 0.0.
  EXPECT_EQ(fact("editor", "prefers vim", "user", -0.2), id);
  EXPECT_EQ(text("SELECT COALESCE(valid_to, superseded_by, 'live') || ' ' || confidence "
                 "FROM agent_facts"),
            "live 0.0");
}

TEST_F(FactsTest, AFailedPostingLeavesNoFactBehind) {
  // The trigger aborts when the token 'poison' is posted, partway through the fact's postings.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON bm25_index WHEN NEW.token = 'poison' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto id = record_fact(store(), "note", "alpha beta poison gamma", 0.8, "user", "agent");
  ASSERT_FALSE(id.ok());
  // The fact row and the postings written before the abort are both rolled back, leaving the two
  // tables empty.
  EXPECT_EQ(text("SELECT count(*) FROM agent_facts"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM bm25_index"), "0");
  // A repeated token is posted once; the fact goes in with the postings of its first uses.
  exec("DROP TRIGGER refuse");
  // The postings come out as the key's token and then the value's tokens in first-seen order; the
  // repeated "beta" and "Alpha" (folded into "alpha") are posted once.
  const int64_t kept = fact("note", "beta alpha beta Alpha");
  EXPECT_EQ(text("SELECT group_concat(token, ' ') FROM (SELECT token FROM bm25_index WHERE "
                 "chunk_id = 'fact:" + std::to_string(kept) + "' ORDER BY rowid)"),
            "note beta alpha");
}

TEST_F(FactsTest, AMistypedCandidateRowFailsTheSearchEvenWhenItCannotScore) {
  fact("editor", "neovim");
  const int64_t odd = fact("shell", "zsh neovim");
  // The source column now holds a blob; "zsh" matches only this fact, while "absent" matches none,
  // so every live fact is loaded and both queries fail with the column-type error.
  exec("UPDATE agent_facts SET source = x'00' WHERE id = " + std::to_string(odd));
  // "absent" has no candidate, so every live fact is read, the mistyped one among them.
  for (const char* query : {"zsh", "absent"}) {
    auto hits = search_facts_bm25(store(), query, std::nullopt, 5);
    ASSERT_FALSE(hits.ok()) << query;
    EXPECT_NE(hits.error().message().find("Invalid column type Blob at index: 4, name: source"),
              std::string::npos)
        << hits.error().message();
  }
}

TEST_F(FactsTest, ListingFiltersScopeAndLimits) {
  fact("a", "1", "user");
  clock_.advance(1);
  fact("b", "2", "tenant:acme");
  clock_.advance(1);
  fact("c", "3", "user");
  // The empty fact is stored under id 4 but has no tokens, so nothing is posted for it.
  fact("", "", "user");  // stored; no postings
  EXPECT_EQ(list_valid_facts(store(), "user", 10)->size(), 3u);
  EXPECT_EQ((*list_valid_facts(store(), "tenant:acme", 10))[0].key, "b");
  EXPECT_TRUE(list_valid_facts(store(), std::nullopt, 0)->empty());
  // The listing puts the newest updated_at first; with limit 1 the top row is one written at 1002.
  EXPECT_EQ((*list_valid_facts(store(), std::nullopt, 1))[0].updated_at, 1'002);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index WHERE chunk_id = 'fact:4'"), 0);

  auto bad = record_fact(store(), "k", "v", 0.5, ":acme", "agent");
  ASSERT_FALSE(bad.ok());
  // A scope of ":acme" is rejected by a CHECK constraint; rfind at position 0 checks that the
  // message starts with that text.
  EXPECT_EQ(bad.error().message().rfind("CHECK constraint failed", 0), 0u);
}

TEST_F(FactsTest, KeywordSearchRanksWithinScope) {
  int64_t editor = fact("preferred_editor", "neovim with lua config");
  int64_t color = fact("favoriteColor", "dark green");
  // Key tokens count: "preferred_editor" is split at the underscore and "favoriteColor" at the
  // case change, so "editor" and "color" match through the keys.
  int64_t other = fact("preferred_editor", "emacs editor editor", "agent");
  fact("", "");
  EXPECT_EQ(search("editor", "user"), std::vector<int64_t>{editor});
  EXPECT_EQ(search("editor", "agent"), std::vector<int64_t>{other});
  EXPECT_EQ(search("color", std::nullopt), std::vector<int64_t>{color});
  // Across scopes, the agent fact ranks first because its value repeats "editor" twice.
  EXPECT_EQ(search("editor", std::nullopt).front(), other);
  // Stop words only: the most recent live facts of the scope, like the listing.
  clock_.advance(5);
  fact("newest", "fact");
  EXPECT_EQ(search("the of and", "user", 2).size(), 2u);
  // With only stop words the search falls back to the scope's most recent live facts, so limit 1
  // returns fact 5, written last at 1005.
  EXPECT_EQ(search("the of and", "user", 1), std::vector<int64_t>{5});
  // The empty fact never scores.
  for (int64_t id : search("a b c editor", std::nullopt)) EXPECT_NE(id, 4);
}

// Each fact holds three tokens with "alpha" once, so all ten tie; 1, 10, 2 is the order of the ids
// compared as text.
TEST_F(FactsTest, EqualScoresComeInIdTextOrder) {
  for (int i = 1; i <= 10; ++i) fact("note", "alpha beta" + std::to_string(i));
  EXPECT_EQ(search("alpha", std::nullopt, 3), (std::vector<int64_t>{1, 10, 2}));
}

TEST_F(FactsTest, MissingPostingsAreFoundWhenTheIndexCannotNarrow) {
  int64_t lost = fact("cluster", "kubernetes rollout");
  exec("DELETE FROM bm25_index WHERE chunk_id = 'fact:" + std::to_string(lost) + "'");
  // No candidate at all: every live fact is scored.
  EXPECT_EQ(search("kubernetes", std::nullopt), std::vector<int64_t>{lost});

  // 899 candidates: only they are loaded, so the fact without postings is missed...
  for (int i = 0; i < 899; ++i) {
    ASSERT_TRUE(record_fact(store(), "bulk", "common word " + std::to_string(i), 0.5, "user", "a").ok());
  }
  // The lost fact now contains "common" in its text but has no posting, so only a full scan can
  // find it.
  exec("UPDATE agent_facts SET value = 'kubernetes common rollout' WHERE id = " +
       std::to_string(lost));
  auto hits = search("common", std::nullopt, 2000);
  // 899 candidates stay within the 900 limit, so only the posted bulk facts load and the lost fact
  // is missed.
  EXPECT_EQ(hits.size(), 899u);
  // ...while above 900 candidates the id filter is dropped and every live fact is scored.
  ASSERT_TRUE(record_fact(store(), "bulk", "common word 899", 0.5, "user", "a").ok());
  ASSERT_TRUE(record_fact(store(), "bulk", "common word 900", 0.5, "user", "a").ok());
  hits = search("common", std::nullopt, 2000);
  // 901 candidates exceed 900, so every live fact is scored: 901 bulk facts plus the lost one.
  EXPECT_EQ(hits.size(), 902u);
  EXPECT_NE(std::find(hits.begin(), hits.end(), lost), hits.end());
}

// Scoring every candidate fact from its text, the plain way: candidates are the live facts
// posted under a query token, or every live fact when there are none or more than 900.
std::vector<int64_t> scored_from_text(CausalStore& store, const std::string& query,
                                      std::optional<std::string_view> scope, size_t limit) {
  const auto tokens = tokenizer::tokenize(query, true);
  auto conn = checkout_connection(store);
  EXPECT_TRUE(conn.ok());
  // Since ';' follows ':' in ASCII, the range covers every chunk id starting with "fact:", and
  // substr from position 6 drops that five-character prefix to leave the fact id.
  auto posted = (*conn)->prepare_uncached(
      "SELECT DISTINCT CAST(substr(chunk_id, 6) AS INTEGER) FROM bm25_index WHERE chunk_id >= "
      "'fact:' AND chunk_id < 'fact;' AND token IN (" + placeholder_list(tokens.size()) + ")");
  EXPECT_TRUE(posted.ok());
  // Placeholders are numbered from 1, so token i binds to position i + 1.
  for (size_t i = 0; i < tokens.size(); ++i) posted->bind(static_cast<int>(i + 1), tokens[i]);
  std::set<int64_t> candidates;
  while (*posted->step()) candidates.insert(posted->int64_at(0));
  auto live = list_valid_facts(store, scope, 1'000'000);
  EXPECT_TRUE(live.ok());
  bm25::Bm25Index index;
  uint64_t total = 0;
  std::vector<FactRow> facts;
  for (const auto& f : *live) {
    // This applies the same rule as the search: no candidates, or more than 900, means every live
    // fact.
    if (candidates.empty() || candidates.size() > 900 || candidates.count(f.id)) facts.push_back(f);
  }
  // Sorting by id makes documents enter the index in id order, whatever order the listing returned
  // them in.
  std::sort(facts.begin(), facts.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& f : facts) {
    std::string key = f.key;
    // Underscores in the key become spaces so its parts tokenize as separate words, matching how
    // the search treats keys.
    std::replace(key.begin(), key.end(), '_', ' ');
    const auto doc = tokenizer::tokenize(key + " " + f.value, true);
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& w : doc) ++tf[w];
    // Iterating the term counts adds each word once per document, which is what document frequency
    // needs.
    for (const auto& [w, n] : tf) ++index.doc_freqs[w];
    index.documents.push_back(tf);
    index.doc_ids.push_back(std::to_string(f.id));
    index.doc_lengths.push_back(doc.size());
    total += doc.size();
  }
  // Without facts the average length is set to 0 instead of dividing by zero.
  index.avg_doc_len = facts.empty() ? 0.0 : static_cast<double>(total) / facts.size();
  std::vector<int64_t> ids;
  for (const auto& h : bm25::score(index, tokens, limit)) ids.push_back(std::stoll(h.doc_id));
  return ids;
}

// Long queries with repeats, stop words, camel case and non-ASCII words, over candidate sets
// below and above 900 facts, before and after facts are edited in place or retired.
TEST_F(FactsTest, LongQueriesRankAsScoringEveryCandidateFromItsText) {
  const std::vector<std::string> common = {"deploy", "cache", "über", "超时", "the", "and"};
  std::vector<std::string> rare;
  for (int i = 0; i < 300; ++i) rare.push_back(fmt::format("w{}", i));
  std::mt19937 rng(17);
  for (int i = 0; i < 1000; ++i) {
    std::string value = common[rng() % common.size()] + " " + rare[rng() % rare.size()] + " " +
                        rare[rng() % rare.size()] + " déjàVu";
    // Keys alternate between a camel-case and an underscored form, and every third fact goes to
    // the "agent" scope.
    fact(i % 2 ? "deployTarget_name" : "cache_key", value, i % 3 ? "user" : "agent");
  }
  const auto check = [&](const char* stage) {
    for (size_t len : {3, 40, 400, 3000}) {
      for (bool wide : {false, true}) {
        std::string q;
        for (size_t i = 0; i < len; ++i) {
          const auto r = rng() % 10;
          // A wide query draws common words 30% of the time, rare words 50% and absent ones 20%; a
          // narrow one draws rare words 80% and absent ones 20%.
          q += (wide && r < 3 ? common[rng() % common.size()]
                : r < 8       ? rare[rng() % rare.size()]
                              : fmt::format("absent{}", rng() % 4)) +
               " ";
        }
        for (const std::optional<std::string_view> scope :
             {std::optional<std::string_view>(), std::optional<std::string_view>("agent")}) {
          SCOPED_TRACE(fmt::format("{} length {} wide {} scope {}", stage, len, wide,
                                   scope.value_or("-")));
          EXPECT_EQ(search(q, scope, 12), scored_from_text(store(), q, scope, 12));
          // The whole ranking: near-equal scores must order as the plain sums do.
          EXPECT_EQ(search(q, scope, 5000), scored_from_text(store(), q, scope, 5000));
        }
      }
    }
  };
  check("fresh");
  // Values are rewritten without touching bm25_index, so candidates come from stale postings while
  // scores come from the new text; the next update retires every fact whose id is a multiple of
  // 11.
  exec("UPDATE agent_facts SET value = 'cache w1 w1 w2 über ' || id WHERE id % 7 = 0");
  exec("UPDATE agent_facts SET valid_to = 5 WHERE id % 11 = 0");
  check("edited");
}

TEST(InList, PlaceholdersAndParameterCount) {
  // Zero placeholders give an empty string, not an empty pair of separators.
  EXPECT_EQ(placeholder_list(0), "");
  EXPECT_EQ(placeholder_list(3), "?,?,?");
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.ok());
  Connection conn(std::move(*db));
  auto stmt = conn.prepare("SELECT ?1 || ?2");
  std::vector<SqlParam> one = {int64_t{1}};
  // Binding one parameter to a statement that needs two fails with this message rather than
  // leaving ?2 NULL.
  auto st = bind_params(**stmt, one);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Wrong number of parameters passed to query. Got 1, needed 2");
  std::vector<SqlParam> two = {std::string("a"), int64_t{7}};
  // A string and an integer bind in order, and ?1 || ?2 gives "a7".
  ASSERT_TRUE(bind_params(**stmt, two).ok());
  ASSERT_TRUE(*(*stmt)->step());
  EXPECT_EQ((*stmt)->text_view_at(0), "a7");
}

}  // namespace
}  // namespace tarnwick::store

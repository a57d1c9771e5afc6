/*
 * Tests BM25 search over causal edges. The postings-index path must give, to the bit, the same
 * ranked ids and scores as the scan path. Both must also equal an oracle that runs plain BM25 over
 * exactly the edges expected as candidates. The fixture mirrors every edge it adds in `docs_`, and
 * every retirement a test records in `retired_`, so `live_docs` can rebuild the corpus the oracle
 * needs. The tests cover how candidates are narrowed, tie order, stop-word queries, the retrieval
 * wrappers, writes from another connection, queries during a build on another thread, long and
 * paired queries, and retirements.
 */
#include "core/store/causal_bm25.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/bm25/bm25.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/decisions.hpp"
#include "core/store/token_index.hpp"
#include "tests/core/retrieval/recall_fixture.hpp"

namespace tarnwick::store {
namespace {

using retrieval::EdgeHit;

// One oracle document: an edge id and the text indexed for it, the cause and the effect joined by
// a space.
struct Doc {
  int64_t id;
  std::string text;
};

// BM25 over exactly the given documents: the expected ranking for a candidate set.
std::vector<std::pair<int64_t, double>> oracle(const std::vector<Doc>& docs,
                                                const std::string& query, size_t limit) {
  // Fills a `Bm25Index` by hand. It stores term frequencies per document, counts document
  // frequencies once per distinct token, and keeps ids as decimal strings that are parsed back
  // with `stoll` below.
  bm25::Bm25Index index;
  uint64_t total = 0;
  for (const auto& d : docs) {
    const auto tokens = tokenizer::tokenize(d.text, true);
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& t : tokens) tf[t] += 1;
    // Iterating the `tf` keys counts each token once per document, so "plum everywhere plum" adds
    // 1 to the document frequency of plum, not 2.
    for (const auto& [t, n] : tf) index.doc_freqs[t] += 1;
    index.documents.push_back(tf);
    index.doc_ids.push_back(std::to_string(d.id));
    index.doc_lengths.push_back(tokens.size());
    total += tokens.size();
  }
  // An empty candidate set gets an average length of 0 instead of dividing by zero. This is the
  // "unknown tag" case, which must rank nothing.
  index.avg_doc_len = docs.empty() ? 0.0 : static_cast<double>(total) / docs.size();
  std::vector<std::pair<int64_t, double>> out;
  for (const auto& h : bm25::score(index, tokenizer::tokenize(query, true), limit)) {
    out.emplace_back(std::stoll(h.doc_id), h.score);
  }
  return out;
}

// Keeps only id and score, so results compare directly with oracle pairs; scores are compared with
// ==, not within a tolerance.
std::vector<std::pair<int64_t, double>> ranked(const std::vector<EdgeHit>& hits) {
  std::vector<std::pair<int64_t, double>> out;
  for (const auto& h : hits) out.emplace_back(h.edge.id, h.score);
  return out;
}

class CausalBm25Test : public recall_testing::RecallStoreTest {
 protected:
  // Both ways of answering, which must agree to the bit.
  std::vector<std::pair<int64_t, double>> search(const std::string& query, size_t limit,
                                                 std::optional<std::string> tag = std::nullopt) {
    // The optional view points into `*tag`, which outlives both calls below.
    std::optional<std::string_view> t;
    if (tag) t = *tag;
    auto indexed = search_causal_bm25(store(), t, query, limit);
    auto scanned = search_causal_bm25_scan(store(), t, query, limit);
    EXPECT_TRUE(indexed.ok()) << indexed.error().to_string();
    EXPECT_TRUE(scanned.ok()) << scanned.error().to_string();
    // When either path failed, it returns an empty list, so the caller's comparison fails as well
    // instead of reading a missing value.
    if (!indexed.ok() || !scanned.ok()) return {};
    // The index and the scan must rank the same ids with identical scores. The query is printed to
    // tell apart the many calls made in a loop.
    EXPECT_EQ(ranked(*indexed), ranked(*scanned)) << query;
    return ranked(*indexed);
  }

  // Rebuilds the live corpus from `docs_`, leaving out ids in `retired_` and, when a tag is given,
  // edges of other tags. Because `docs_` is ordered by id, the result comes out in id order.
  std::vector<Doc> live_docs(std::optional<std::string> tag = std::nullopt) {
    std::vector<Doc> docs;
    for (const auto& [id, d] : docs_) {
      if (!retired_.count(id) && (!tag || d.tag == tag)) docs.push_back({id, d.cause + " " + d.effect});
    }
    return docs;
  }

  // Writes the edge and mirrors it in `docs_`. `retire()` does not touch `retired_`, so a test
  // that retires and then calls `live_docs` must insert into `retired_` itself.
  int64_t add(const std::string& cause, const std::string& effect,
              std::optional<std::string> tag = std::nullopt) {
    int64_t id = edge(cause, effect, tag);
    docs_[id] = {cause, effect, tag};
    return id;
  }

  struct Row {
    std::string cause, effect;
    std::optional<std::string> tag;
  };
  // Ordered by id, so `begin()` and `rbegin()` give the first and last added edges, and tests
  // reach others by offset from them.
  std::map<int64_t, Row> docs_;
  std::set<int64_t> retired_;
};

// Each case fixes which edges the statistics run over. The kiwi query, apple query and a token
// missing from the index score against every live edge. The plum query, within or outside a tag,
// scores only against the edges whose texts hold it. An unknown tag scores against nothing.
TEST_F(CausalBm25Test, CandidateSetFollowsTheNumberOfMatchingChunks) {
  // "kiwi" sits in two chunks, "plum" in three, "apple" in more than 900; "ghost" is in edge
  // texts but missing from the token index.
  add("kiwi pie baked", "guests happy");
  add("bought fruit", "kiwi jam spoiled", "shop");
  add("plum tart", "plum everywhere plum", "shop");
  add("plum cake", "crumbs", "home");
  add("served plum wine", "guests sleepy");
  for (int i = 0; i < 905; ++i) add(fmt::format("apple batch{}", i), fmt::format("sold{}", i % 7));
  add("ghost story told", "kids scared", "home");
  // Removes the token's postings directly, so edges still contain it but the index no longer knows
  // it.
  exec("DELETE FROM bm25_index WHERE token = 'ghost'");
  // A fact posting of "plum" never makes a candidate chunk.
  {
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    // A posting under a fact chunk id; the plum candidates expected below leave it out.
    ASSERT_TRUE(index_chunk(**conn, "fact:1", "plum plum").ok());
  }
  // Evaluated when the cases are built, after every edge above has been added, so it sees all
  // three plum edges.
  const auto plum_edges = [&] {
    std::vector<Doc> d;
    for (const auto& doc : live_docs()) {
      if (doc.text.find("plum") != std::string::npos) d.push_back(doc);
    }
    return d;
  };

  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> tag;
    std::vector<Doc> candidates;
  };
  // The fourth added edge, with id `begin()+3`, is "plum cake"/"crumbs" under tag "home", the only
  // plum edge of that tag.
  const std::vector<Case> cases = {
      {"two chunks score against every live edge", "kiwi", std::nullopt, live_docs()},
      {"three chunks narrow to the edges touching them", "plum", std::nullopt, plum_edges()},
      {"over 900 chunks score against every live edge", "apple sold3", std::nullopt, live_docs()},
      {"no indexed chunk scores against every live edge", "ghost", std::nullopt, live_docs()},
      {"a tag restricts the statistics", "kiwi jam", "shop", live_docs("shop")},
      {"a tag with a narrowed set", "plum", "home",
       {{docs_.begin()->first + 3, "plum cake crumbs"}}},
      {"an unknown tag", "kiwi", "nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = search(c.query, 5, c.tag);
    // Every case uses limit 5 on both sides, so the oracle's top five must equal the search's top
    // five.
    EXPECT_EQ(got, oracle(c.candidates, c.query, 5));
  }
  // The narrowed statistics differ from the whole-store ones, so the regimes are told apart.
  EXPECT_NE(search("plum", 5), oracle(live_docs(), "plum", 5));
}

// The three edges share a cause, so "cause" scores them alike. The expected order puts id 10
// before 9, the order of their decimal texts rather than their numbers. The retired one must not
// appear at all.
TEST_F(CausalBm25Test, EqualScoresOrderByIdTextAndRetiredEdgesStayOut) {
  edge("same cause", "same effect", std::nullopt, 0.5, 9);
  edge("same cause", "same effect", std::nullopt, 0.5, 10);
  int64_t gone = edge("same cause", "other effect", std::nullopt, 0.5, 11);
  retire(gone);
  const auto got = search("cause", 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 10);
  EXPECT_EQ(got[1].first, 9);
  EXPECT_EQ(got[0].second, got[1].second);
  // A limit of 0 gives an empty answer rather than an error.
  EXPECT_TRUE(search("cause", 0).empty());
}

// "the and of" leaves no tokens after stop words. The search then lists live edges of tag "t" by
// confidence, highest first, with score 0. It still marks every live "t" edge as accessed,
// including `low`, which falls past the limit of 2. The "other" tag's edge is neither listed nor
// marked.
TEST_F(CausalBm25Test, QueryWithoutTokensListsMostConfidentAndMarksEveryLiveEdge) {
  int64_t low = edge("alpha", "beta", "t", 0.2);
  int64_t high = edge("gamma", "delta", "t", 0.9);
  int64_t mid = edge("epsilon", "zeta", "t", 0.5);
  edge("eta", "theta", "other", 1.0);
  // Cleared so that only the marks from this search are compared below.
  store().access_buffer->ids.clear();
  auto hits = search_causal_bm25(store(), "t", "the and of", 2);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].edge.id, high);
  EXPECT_EQ((*hits)[1].edge.id, mid);
  EXPECT_EQ((*hits)[0].score, 0.0);
  EXPECT_EQ(store().access_buffer->ids, (std::unordered_set<int64_t>{low, high, mid}));
}

// `bm25_edge_search` marks only the edges it returns. `keyword_edge_search` matches the keyword in
// either text regardless of case and treats "%" as a wildcard. It orders by confidence, and with
// no keyword it lists every live edge.
TEST_F(CausalBm25Test, EdgeSearchWrappersMarkWhatTheyReturn) {
  int64_t a = edge("Redis cache added", "latency dropped", std::nullopt, 0.4);
  int64_t b = edge("moved to postgres", "REDIS evictions stopped", std::nullopt, 0.8);
  int64_t c = edge("plain change", "nothing", std::nullopt, 0.9);
  int64_t d = edge("r%s", "x", std::nullopt, 0.1);
  store().access_buffer->ids.clear();
  auto bm = retrieval::bm25_edge_search(store(), std::nullopt, "latency", 5);
  ASSERT_TRUE(bm.ok());
  ASSERT_EQ(bm->size(), 1u);
  EXPECT_EQ((*bm)[0].id, a);
  EXPECT_EQ(store().access_buffer->ids, (std::unordered_set<int64_t>{a}));

  struct Case {
    const char* name;
    std::optional<std::string> keyword;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"either text, any case, most confident first", "redis", {b, a}},
      {"percent is a wildcard", "r%s", {b, a, d}},
      {"no keyword lists every live edge", std::nullopt, {c, b, a, d}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<std::string_view> kw;
    if (k.keyword) kw = *k.keyword;
    auto got = retrieval::keyword_edge_search(store(), std::nullopt, kw);
    ASSERT_TRUE(got.ok());
    std::vector<int64_t> ids;
    for (const auto& e : *got) ids.push_back(e.id);
    EXPECT_EQ(ids, k.ids);
  }
}

// The postings index must give the scan's answer after any mix of writes, including writes made
// through another handle on the same file, which only the change log reports.
TEST_F(CausalBm25Test, IndexFollowsWritesFromAnyConnection) {
  // A second store on the same file. Its writes do not pass through the first store's handle, so
  // the index must pick them up from the change log.
  auto other = open_file(db_path());
  ASSERT_TRUE(other.ok());
  const std::vector<std::string> words = {"redis", "cache", "deploy", "latency", "rollback",
                                          "kafka", "queue", "timeout", "retry", "index"};
  const std::vector<std::string> queries = {"redis", "cache latency", "deploy rollback retry",
                                            "kafka queue timeout index", "redis redis queue"};
  // A fixed seed makes the sequence of writes and queries the same on every run.
  std::mt19937 rng(7);
  auto phrase = [&] {
    std::string s;
    for (int i = 0; i < 3; ++i) s += words[rng() % words.size()] + (i < 2 ? " " : "");
    return s;
  };
  // Built before any write, so every later change has to be folded into an existing index rather
  // than covered by a fresh build.
  ASSERT_TRUE(warm_causal_bm25_index(store()).ok());
  std::vector<int64_t> ids;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // The mix over five values: two in five add an edge, possibly tagged "t"; one retires a known
    // edge; one records a decision through the other handle; one retags an edge to "t" and clears
    // its `valid_to`, bringing a retired edge back.
    switch (rng() % 5) {
      case 0:
      case 1:
        ids.push_back(edge(phrase(), phrase(), rng() % 2 ? std::optional<std::string>("t") : std::nullopt));
        break;
      case 2:
        if (!ids.empty()) retire(ids[rng() % ids.size()]);
        break;
      case 3: {
        auto rec = record_decision_full(*other, phrase(), phrase(), "caused", 0.7, std::nullopt,
                                        "test", 1000, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(rec.ok()) << rec.error().to_string();
        ids.push_back(rec->edge_id);
        break;
      }
      case 4:
        if (!ids.empty()) {
          exec(fmt::format("UPDATE causal_edges SET task_tag = 't', valid_to = NULL WHERE id = {}",
                           ids[rng() % ids.size()]));
        }
        break;
    }
    // A writer may fold its changes in right after its commit; queries then find less to fold.
    if (round % 3 == 1) {
      // Folds every third round, starting with round 1, so that queries meet both an already
      // folded log and pending changes.
      ASSERT_TRUE(fold_causal_bm25_changes(store()).ok());
    }
    // Each query runs untagged and under "t", and `search` compares the index and the scan each
    // time.
    for (const auto& q : queries) {
      search(q, 4);
      search(q, 4, "t");
    }
  }
}

// While a first build runs on another thread (the prewarm's), narrowed queries answer from the
// few edges they touch and wide ones wait for the build: the same answers either way.
TEST_F(CausalBm25Test, QueriesDuringAFirstBuildElsewhereAnswerTheSame) {
  // 3000 extra edges give the first build a large store to read, so queries can run while it is
  // still going.
  for (int i = 0; i < 3000; ++i) add(fmt::format("apple batch{}", i), fmt::format("sold{}", i % 7));
  add("plum tart", "plum everywhere plum", "shop");
  add("plum cake", "crumbs", "home");
  add("served plum wine", "guests sleepy");
  // Both oracle rankings are computed before the build thread starts, from the mirrored documents
  // alone.
  const auto plum = oracle(
      [&] {
        std::vector<Doc> d;
        for (const auto& doc : live_docs()) {
          if (doc.text.find("plum") != std::string::npos) d.push_back(doc);
        }
        return d;
      }(),
      "plum", 5);
  const auto apple = oracle(live_docs(), "apple sold3", 5);
  std::atomic<bool> done{false};
  // The build runs on its own thread and reports through `done`, which the loop below polls.
  std::thread warm([&] {
    EXPECT_TRUE(warm_causal_bm25_index(store()).ok());
    done.store(true);
  });
  int rounds = 0;
  // Runs at least once and stops when the build finishes or after 10000 rounds. The plum query is
  // narrowed, and every fourth round the wide apple query, which scores against all edges, must
  // also give the oracle's answer.
  do {
    auto narrowed = search_causal_bm25(store(), std::nullopt, "plum", 5);
    ASSERT_TRUE(narrowed.ok());
    EXPECT_EQ(ranked(*narrowed), plum);
    if (++rounds % 4 == 0) {
      auto wide = search_causal_bm25(store(), std::nullopt, "apple sold3", 5);
      ASSERT_TRUE(wide.ok());
      EXPECT_EQ(ranked(*wide), apple);
    }
  } while (!done.load() && rounds < 10000);
  warm.join();
  // After the join, `search` also checks that the finished index agrees with the scan.
  EXPECT_EQ(search("plum", 5), plum);
  EXPECT_EQ(search("apple sold3", 5), apple);
}

// Long queries repeat their tokens, interleaved: the index adds each repeat's shares in query
// order, as the scan does. Wide (every live edge) and narrowed candidate sets, with and without
// a tag.
TEST_F(CausalBm25Test, LongQueriesWithRepeatsScoreAsTheScan) {
  // "über" adds a non-ASCII token to the vocabulary.
  const std::vector<std::string> words = {"redis", "cache", "deploy", "latency", "rollback",
                                          "kafka", "queue", "timeout", "retry", "index", "über"};
  std::mt19937 rng(11);
  auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
    return s;
  };
  // 1000 edges, each with its own token "c<i>" and every third one tagged "t". Common words
  // therefore appear in far more than a few chunks, so wide queries are not narrowed.
  for (int i = 0; i < 1000; ++i) {
    add(phrase(3) + fmt::format("c{}", i), phrase(4),
        i % 3 ? std::nullopt : std::optional<std::string>("t"));
  }
  // The rare tokens occur only in these last three edges, so a query made only of them has exactly
  // these three as candidates.
  add("rare1 rare2", "rare3 rare1");
  add("rare2 thing", "rare3 rare3");
  add("other rare1", "the end");
  // The loop body runs for query lengths 20, 200 and 2000 tokens, each full of repeats.
  for (size_t len : {20, 200, 2000}) {
    std::string wide;
    std::string narrow;
    for (size_t i = 0; i < len; ++i) {
      wide += words[rng() % words.size()] + " ";
      narrow += fmt::format("rare{} ", 1 + rng() % 3);
    }
    EXPECT_FALSE(search(wide, 10).empty()) << len;
    search(wide, 10, "t");
    // The last three edges are `rbegin()` minus 2, minus 1 and itself, with their cause and effect
    // joined as the index sees them.
    EXPECT_EQ(search(narrow, 10), oracle({{docs_.rbegin()->first - 2, "rare1 rare2 rare3 rare1"},
                                          {docs_.rbegin()->first - 1, "rare2 thing rare3 rare3"},
                                          {docs_.rbegin()->first, "other rare1 the end"}},
                                         narrow, 10));
  }
}

// Edges retired one after another between wide queries: a token's document count follows each
// retirement (all these edges share one decision chunk, so no query narrows).
TEST_F(CausalBm25Test, DocumentCountsFollowEachRetiredEdge) {
  // All four alpha edges share the cause "alpha plan", so they share one decision chunk and the
  // query is never narrowed.
  std::vector<int64_t> alpha;
  for (int i = 0; i < 4; ++i) alpha.push_back(add("alpha plan", fmt::format("result w{}", i)));
  add("beta plan", "result other");
  for (size_t i = 0; i < alpha.size(); ++i) {
    // Before the i-th retirement, 4 − i alpha edges remain: 4, 3, 2, 1.
    EXPECT_EQ(search("alpha", 10).size(), alpha.size() - i);
    retire(alpha[i]);
  }
  EXPECT_TRUE(search("alpha", 10).empty());
}

// Two queries ranked together give each its own answer, to the bit: token lists with a long
// common start that part with repeats on both sides (tokens first met after the parting
// included), one the start of the other, equal and unrelated ones; with and without a tag,
// before and after edges retire, and with one side narrowed.
TEST_F(CausalBm25Test, PairedQueriesScoreAsEachAlone) {
  const std::vector<std::string> words = {"redis", "cache", "deploy", "latency", "rollback",
                                          "kafka", "queue", "timeout", "retry", "index", "über"};
  std::mt19937 rng(5);
  auto phrase = [&](size_t n, size_t vocabulary) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += words[rng() % vocabulary] + " ";
    return s;
  };
  for (int i = 0; i < 1000; ++i) {
    add(phrase(3, words.size()) + fmt::format("c{}", i), phrase(4, words.size()),
        i % 3 ? std::nullopt : std::optional<std::string>("t"));
  }
  add("rare1 rare2", "rare3 rare1");
  add("rare2 thing", "rare3 rare3");
  add("other rare1", "the end");
  // Warming the index before the pair checks means both forms use it rather than the first call's
  // build.
  search("redis", 5);  // builds the index

  // Tokenizes both queries once and compares the paired search with two single searches on the
  // same tokens. The limit of 2000 exceeds the store, so whole rankings are compared rather than
  // tops.
  const auto check = [&](const std::string& a, const std::string& b,
                         std::optional<std::string_view> tag) {
    SCOPED_TRACE(fmt::format("{} | {} | {}", a.substr(0, 40), b.substr(0, 40), tag.value_or("-")));
    const auto ta = tokenizer::tokenize(a, true);
    const auto tb = tokenizer::tokenize(b, true);
    auto [pa, pb] = search_causal_bm25_pair(store(), tag, ta, tb, 2000);
    auto sa = search_causal_bm25(store(), tag, ta, 2000);
    auto sb = search_causal_bm25(store(), tag, tb, 2000);
    ASSERT_TRUE(pa.ok() && pb.ok() && sa.ok() && sb.ok());
    // A non-empty first answer keeps the comparison from passing on two empty lists.
    EXPECT_FALSE(sa->empty());
    EXPECT_EQ(ranked(*pa), ranked(*sa));
    EXPECT_EQ(ranked(*pb), ranked(*sb));
  };
  for (const char* stage : {"fresh", "retired"}) {
    SCOPED_TRACE(stage);
    const std::string start = phrase(300, 8);  // the last three words only after it
    for (const std::optional<std::string_view> tag :
         {std::optional<std::string_view>(), std::optional<std::string_view>("t")}) {
      // The cases are: a long shared start that parts with repeats on both sides, one query the
      // start of the other in each order, equal queries, unrelated random ones, and one side
      // narrowed by rare tokens.
      check(start + "retry index retry cache", start + "index retry über retry deploy", tag);
      check(start, start + "kafka retry", tag);
      check(start + "über über", start, tag);
      check(start, start, tag);
      check(phrase(200, words.size()), phrase(200, words.size()), tag);
      check(start + "rare1", "rare1 rare2 rare1", tag);
    }
    // Retires every seventh id from 1 to 1000 and records it in `retired_`, so the "retired" stage
    // runs on a store with gaps. Ids are taken to start at 1.
    for (int64_t id = 1; id <= 1000; id += 7) {
      retire(id);
      retired_.insert(id);
    }
  }
}

// 40000 distinct tokens, of which only "w5" matches, so the single edge is the whole answer.
TEST_F(CausalBm25Test, QueryLongerThanTheParameterLimitStillRuns) {
  int64_t id = edge("w5 launch", "went fine");
  std::string query;
  for (int i = 0; i < 40000; ++i) query += fmt::format("w{} ", i);
  const auto got = search(query, 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, id);
}

}  // namespace
}  // namespace tarnwick::store

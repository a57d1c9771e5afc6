/*
 * Tests hybrid retrieval, which finds seed chunks by BM25 and token overlap, spreads activation
 * over a memory graph and reads the edges at the activated chunks. Most tests compare a faster
 * form with a plain reference: grouped SQL for the overlap seeds, SQL joining both ends for the
 * activated edges, a full plain computation for the hybrid edges, and a walk over the whole
 * activation list for `read_spread`. The fixture fixes the clock at `kNow` and clears the
 * embedding setup, so only BM25 seeds arise and dates in queries resolve against `kNow`.
 */
#include "core/retrieval/hybrid.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "core/embed/shared.hpp"
#include "core/hippocampus/graph.hpp"
#include "core/hippocampus/load.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/spread.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/observability/metrics.hpp"
#include "core/ops/unified_recall.hpp"
#include "core/store/edges.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "tests/core/retrieval/recall_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::retrieval {
namespace {

// 2025-10-09 12:00:00 UTC.
constexpr int64_t kNow = 1'760'011'200;
// Seconds in a day, used to place edge times relative to `kNow`.
constexpr int64_t kDay = 86400;
constexpr int64_t kYesterday = kNow - 12 * 3600 - kDay;  // 2025-10-08 00:00

class HybridTest : public recall_testing::RecallStoreTest {
 protected:
  // Clears the model environment and the shared embedding state, so no embedding service is
  // configured and the semantic seed counter must stay unchanged.
  void SetUp() override {
    RecallStoreTest::SetUp();
    testing_support::clear_model_env();
    embed::reset_shared_state_for_testing();
  }
  // Builds the memory graph before returning, so searches in the tests run against a built graph.
  std::shared_ptr<memory::Memory> built() {
    auto m = std::make_shared<memory::Memory>(store(), "core");
    memory::ensure_graph_built(*m);
    EXPECT_TRUE(memory::graph_is_built(*m));
    return m;
  }
  // Reads the seed counter for one source from a metrics snapshot, giving 0 when that source was
  // never counted, so tests compare deltas.
  uint64_t seeds_counter(const std::string& source) {
    const auto data = observability::metrics_registry().snapshot();
    auto it = data.recall_seeds.find(source);
    return it == data.recall_seeds.end() ? 0 : it->second;
  }
  // Held for the whole test, so "yesterday" always resolves against `kNow`.
  clock::ScopedFakeClock clock_{kNow};
};

TEST_F(HybridTest, SeedsSpreadToEdgesAndATimeWindowPutsItsEdgesFirst) {
  // `morning` and `evening` fall 10 and 20 hours after `kYesterday`, inside the day a "yesterday"
  // query selects. `older` lies a full day before it.
  const int64_t morning = edge("deploy alpha", "alpha ok", std::nullopt, 0.5, 0, kYesterday + 10 * 3600);
  const int64_t older = edge("deploy beta", "beta ok", std::nullopt, 0.9, 0, kYesterday - kDay);
  const int64_t evening = edge("deploy gamma", "gamma ok", std::nullopt, 0.5, 0, kYesterday + 20 * 3600);
  auto m = built();
  const uint64_t bm25_before = seeds_counter("bm25");
  const uint64_t semantic_before = seeds_counter("semantic");

  // Both edges inside the window come before `older`, despite its confidence of 0.9, and the later
  // of the two leads.
  auto result = hybrid_search(*m, "deploy yesterday", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->edges.size(), 3u);
  EXPECT_EQ(result->edges[0].edge.id, evening);
  EXPECT_EQ(result->edges[1].edge.id, morning);
  EXPECT_EQ(result->edges[2].edge.id, older);
  ASSERT_EQ(result->seeds.size(), 3u);
  for (const auto& s : result->seeds) EXPECT_EQ(s.source, "bm25");
  // Each of the three seeds is counted once under "bm25".
  EXPECT_EQ(seeds_counter("bm25"), bm25_before + 3);
  EXPECT_EQ(seeds_counter("semantic"), semantic_before);  // no embedding service
  for (const auto& item : result->edges) EXPECT_LE(item.reach.hop, result->max_hop);
  EXPECT_GE(result->activated_nodes, 3u);

  // The same through unified recall: ranks follow the items, labels come from their reach.
  const auto trace = ops::unified_recall(*m, "deploy yesterday", std::nullopt, std::nullopt, 5);
  // Ranks start at 1, and `hop_counts` has one entry for each hop from 0 to `max_hop`. The top
  // edge's provenance label begins with "[".
  EXPECT_EQ(trace.mode, "spread");
  ASSERT_EQ(trace.edges.size(), 3u);
  EXPECT_EQ(trace.edges[0].first, 1u);
  EXPECT_EQ(trace.hop_counts.size(), static_cast<size_t>(trace.max_hop) + 1);
  EXPECT_EQ(trace.provenance.at(fmt::format("causal:{}", evening)).rfind("[", 0), 0u);

  // A limit of 0 gives no result at all rather than an empty one.
  EXPECT_FALSE(hybrid_search(*m, "deploy", std::nullopt, std::nullopt, 0).has_value());
}

TEST_F(HybridTest, DeclinesWithoutAGraphEvenWhenSeedsWereFound) {
  edge("deploy alpha", "alpha ok");
  auto m = std::make_shared<memory::Memory>(store(), "core");
  {
    // Marks the graph as failed under its lock, so the search finds seeds but has no graph to
    // spread over.
    std::lock_guard lock(m->graph_mu);
    m->graph.state = memory::GraphState::kFailed;
  }
  const uint64_t before = seeds_counter("bm25");
  EXPECT_FALSE(hybrid_search(*m, "deploy", std::nullopt, std::nullopt, 5).has_value());
  // Seeds are counted before the search declines.
  EXPECT_EQ(seeds_counter("bm25"), before + 1);
  // A query of stop words still updates the counter, by zero.
  EXPECT_FALSE(hybrid_search(*m, "the of", std::nullopt, std::nullopt, 5).has_value());
  EXPECT_EQ(seeds_counter("bm25"), before + 1);
}

TEST_F(HybridTest, SeedMissingFromTheGraphTriggersARebuild) {
  edge("deploy alpha", "alpha ok");
  auto m = built();
  // Written behind the Memory's back on the same handle: only a rebuild brings it in.
  const int64_t late = edge("deploy omega", "omega ok");
  auto result = hybrid_search(*m, "omega", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->edges.empty());
  EXPECT_EQ(result->edges[0].edge.id, late);
}

// Grouping every posting of the tokens by chunk: what the overlap seeds must equal.
std::vector<std::string> grouped_overlap(store::CausalStore& store,
                                         const std::vector<std::string>& tokens,
                                         std::optional<std::string> scope, int64_t limit) {
  // Reference for the overlap seeds. For each chunk it counts the distinct query tokens among its
  // postings. It joins postings whose ids look like facts to `agent_facts` by the number after the
  // prefix and drops those of retired facts. Non-fact ids pass every filter, including the scope.
  // Ties are broken by chunk id, then the list is cut at `limit`.
  auto conn = store::checkout_connection(store);
  EXPECT_TRUE(conn.ok());
  std::string marks;
  // One placeholder per token, repeats included; `COUNT(DISTINCT ...)` keeps a repeated token from
  // counting twice.
  for (size_t i = 0; i < tokens.size(); ++i) marks += i ? ",?" : "?";
  std::string sql = fmt::format(
      "SELECT b.chunk_id, COUNT(DISTINCT b.token) AS overlap FROM bm25_index b "
      "LEFT JOIN agent_facts af ON b.chunk_id LIKE 'fact:%' "
      "AND af.id = CAST(substr(b.chunk_id, 6) AS INTEGER) "
      "WHERE b.token IN ({}) AND (af.id IS NULL OR af.valid_to IS NULL)",
      marks);
  if (scope) sql += " AND (af.id IS NULL OR af.scope = ?)";
  sql += " GROUP BY b.chunk_id ORDER BY overlap DESC, b.chunk_id LIMIT ?";
  auto stmt = (*conn)->prepare_uncached(sql);
  EXPECT_TRUE(stmt.ok());
  // Binding order follows the SQL text: every token, then the scope if given, then the limit.
  int p = 1;
  for (const auto& t : tokens) stmt->bind(p++, t);
  if (scope) stmt->bind(p++, *scope);
  stmt->bind(p, limit);
  std::vector<std::string> ids;
  while (*stmt->step()) ids.emplace_back(stmt->text_view_at(0));
  return ids;
}

TEST_F(HybridTest, TokenOverlapSeedsEqualGroupingEveryPosting) {
  // Token lists from dense to sparse, so counts tie a lot and the top needs seeks past misses;
  // chunk ids that look like facts: live, retired, of several scopes, missing, upper-case,
  // non-numeric, padded.
  const std::vector<std::pair<std::string, double>> vocab = {
      {"alpha", 0.6}, {"beta", 0.3}, {"gamma", 0.1}, {"delta", 0.03}, {"omega", 0.01}};
  std::vector<std::string> ids;
  // Zero-padded so that their text order equals their numeric order.
  for (int i = 0; i < 400; ++i) ids.push_back(fmt::format("c{:03}", i));
  for (int i = 1; i <= 40; ++i) ids.push_back(fmt::format("fact:{}", i));
  // Ids that only look like facts in part, through case, a non-numeric or padded tail, a missing
  // number or another separator, plus one non-ASCII id. The reference decides which of them join
  // to a fact.
  for (const char* odd : {"FACT:2", "Fact:5", "fact:abc", "fact:07", "fact: 9", "fact:3x",
                          "fact:999", "fact:", "facts", "fact;1", "fac", "d\xc3\xa9j\xc3\xa0"}) {
    ids.emplace_back(odd);
  }
  // Ids around 16 bytes that share long prefixes or differ only in their length.
  for (const char* near : {"d1700000000000", "d17000000000000", "d170000000000000",
                           "d1700000000000000", "d17000000000000001", "d1700000000000001",
                           "d170000000000001", "d1700000000000010", "d17000000000000100"}) {
    ids.emplace_back(near);
  }
  // Five bytes with a trailing NUL, so it sorts right after "c001" only by its length.
  ids.emplace_back("c001\0", 5);  // after "c001" only by its length
  ids.emplace_back("d17000000000000\0\0", 17);
  {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto tx = store::Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    const char* scopes[] = {"user", "session", "agent"};
    auto fact = (*conn)->prepare(
        "INSERT INTO agent_facts (id, key, value, scope, source, confidence, created_at, "
        "updated_at, valid_to) VALUES (?1, 'k', ?2, ?3, 'agent', 0.5, 0, 0, ?4)");
    ASSERT_TRUE(fact.ok());
    // Facts 1 to 40, with scopes taken by i % 3. Every fifth fact gets a `valid_to`, which retires
    // it.
    for (int i = 1; i <= 40; ++i) {
      (*fact)->reset();
      (*fact)->bind(1, i).bind(2, fmt::format("v{}", i)).bind(3, scopes[i % 3]);
      if (i % 5 == 0) {
        (*fact)->bind(4, 7);
      } else {
        (*fact)->bind_null(4);
      }
      ASSERT_TRUE((*fact)->run().ok());
    }
    auto post = (*conn)->prepare("INSERT INTO bm25_index (token, chunk_id) VALUES (?1, ?2)");
    ASSERT_TRUE(post.ok());
    // With a fixed seed, each token is posted on each id with that token's density, from 0.6 down
    // to 0.01.
    std::mt19937 rng(7);
    for (const auto& [token, density] : vocab) {
      for (const auto& id : ids) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= density) continue;
        (*post)->reset();
        (*post)->bind(1, token).bind(2, id);
        ASSERT_TRUE((*post)->run().ok());
      }
    }
    // The retired facts hold every token, so the best counts go to ids that do not qualify and
    // the ranking must reach further down.
    for (int i = 5; i <= 40; i += 5) {
      for (const auto& [token, density] : vocab) {
        ASSERT_TRUE((*conn)
                        ->exec(fmt::format("INSERT OR IGNORE INTO bm25_index (token, chunk_id) "
                                           "VALUES ('{}', 'fact:{}')",
                                           token, i))
                        .ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  // Start with an unknown token alone and with repeated tokens.
  std::vector<std::vector<std::string>> queries = {{"unknown"}, {"alpha", "alpha"},
                                                   {"omega", "unknown", "omega"}};
  // Masks 1 to 31 give every non-empty subset of the five tokens, in vocabulary order.
  for (unsigned mask = 1; mask < 32; ++mask) {
    std::vector<std::string> q;
    for (unsigned b = 0; b < 5; ++b) {
      if (mask & (1u << b)) q.push_back(vocab[b].first);
    }
    queries.push_back(q);
  }
  // Enough distinct tokens to be counted rather than merged, over the same odd ids; they are
  // counted in batches, and 256 fill the batches exactly.
  for (auto [known, unknown] : {std::pair{2, 300}, std::pair{5, 300}, std::pair{5, 251}}) {
    std::vector<std::string> q;
    for (int b = 0; b < known; ++b) q.push_back(vocab[static_cast<size_t>(b)].first);
    for (int i = 0; i < unknown; ++i) q.push_back(fmt::format("unknown{}", i));
    queries.push_back(q);
  }
  size_t compared = 0;
  for (const auto& q : queries) {
    for (const std::optional<std::string>& scope :
         {std::optional<std::string>(), std::optional<std::string>("user"),
          std::optional<std::string>("session")}) {
      // Limits 1, 5, 16 and 100, so ties are cut at many places.
      for (size_t limit : {size_t{1}, size_t{5}, size_t{16}, size_t{100}}) {
        const auto expected = grouped_overlap(store(), q, scope, static_cast<int64_t>(limit));
        auto got = token_overlap_seeds(store(), q, scope, limit);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, expected) << fmt::format("{} scope {} limit {}", fmt::join(q, " "),
                                                 scope.value_or("-"), limit);
        // The count form must equal the length of the reference list under the same limit.
        auto count = token_overlap_seed_count(store(), q, scope, limit);
        ASSERT_TRUE(count.ok()) << count.error().to_string();
        EXPECT_EQ(*count, expected.size());
        compared += expected.size();
      }
    }
  }
  // Guards against a setup where most lists came out empty, which would make the loop compare
  // little.
  EXPECT_GT(compared, 1000u);
}

// The statement that reads the edges at activated chunks, against grouping every edge with both
// of its ends looked up among the activated (the way it was first written), on random stores:
// self-loops, repeated pairs, retired edges, tags, equal and
// negative activations, and limits below and above the number of edges.
TEST_F(HybridTest, ActivatedEdgesSameAsJoiningBothEnds) {
  // A random store over 60 chunk texts: about one edge in ten is a self-loop, one in three is
  // tagged, one in nine is retired, and confidences run 0 to 1 in quarter steps.
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    const std::string a = fmt::format("c{}", rng() % 60);
    const std::string b = rng() % 10 == 0 ? a : fmt::format("c{}", rng() % 60);
    std::optional<std::string> tag;
    if (rng() % 3 == 0) tag = rng() % 2 ? "t1" : "t2";
    const int64_t id = edge(a, b, tag, static_cast<double>(rng() % 5) / 4.0);
    if (rng() % 9 == 0) retire(id);
  }

  auto conn = store::checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  // Runs a statement and returns its rows as "first column:second column" strings. It binds either
  // a pair (id, activation) per chunk or one JSON document from `activated_chunks_json`, then the
  // tag if any, then the limit.
  const auto rows = [&](const std::string& sql, const std::vector<std::string>& ids,
                        const std::vector<double>& act, const std::optional<std::string>& tag,
                        int64_t limit, bool as_json = false) {
    auto stmt = (*conn)->prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok());
    int p = 1;
    if (as_json) {
      std::vector<std::pair<std::string_view, double>> chunks;
      for (size_t i = 0; i < ids.size(); ++i) chunks.emplace_back(ids[i], act[i]);
      const auto json = activated_chunks_json(chunks);
      EXPECT_TRUE(json.has_value());
      stmt->bind(p++, json.value_or(""));
    } else {
      for (size_t i = 0; i < ids.size(); ++i) {
        stmt->bind(p, ids[i]);
        stmt->bind(p + 1, act[i]);
        p += 2;
      }
    }
    if (tag) stmt->bind(p++, *tag);
    stmt->bind(p, limit);
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok());
      // Stops at the first error or at the end of the rows; an error has already failed the
      // expectation.
      if (!row.ok() || !*row) return out;
      out.push_back(fmt::format("{}:{}", stmt->int64_at(0), stmt->text_view_at(1)));
    }
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> ids;
    std::vector<double> act;
    std::vector<std::string> all;
    for (const auto& [text, id] : chunks_) all.push_back(id);
    std::shuffle(all.begin(), all.end(), rng);
    // Between 1 and all of the chunks, taken from a shuffled list, so the ids are distinct.
    const size_t n = 1 + rng() % all.size();
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(all[i]);
      // Now and then a value SQLite stores as NULL (NaN), an infinity or a negative zero.
      static constexpr double kOdd[] = {std::numeric_limits<double>::quiet_NaN(),
                                        -std::numeric_limits<double>::infinity(), -0.0};
      // One value in eight is NaN, negative infinity or -0.0. The rest run from -1 to 1 in quarter
      // steps, so equal magnitudes of both signs are common.
      act.push_back(rng() % 8 == 0 ? kOdd[rng() % 3]
                                   : static_cast<double>(static_cast<int>(rng() % 9) - 4) / 4.0);
    }
    std::optional<std::string> tag;
    if (round % 3 == 0) tag = "t1";
    // Limits of 10 and 1000 fall below and above the 400 edges.
    const int64_t limit = round % 2 ? 10 : 1000;
    std::string values;
    for (size_t i = 0; i < n; ++i) values += i ? ",(?,?)" : "(?,?)";
    // `hit` gathers edges with an activated chunk at either end. Rows are sorted by the larger
    // absolute activation of the two ends, a missing end counting as 0, then by confidence
    // descending, then by id.
    std::string reference = fmt::format(
        "WITH act(id, a) AS (VALUES {}), "
        "hit(id) AS (SELECT ce.id FROM causal_edges ce JOIN act ON act.id = ce.from_id "
        "UNION SELECT ce.id FROM causal_edges ce JOIN act ON act.id = ce.to_id) "
        "SELECT {} FROM hit JOIN causal_edges ce ON ce.id = hit.id "
        "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
        "LEFT JOIN act af ON af.id = ce.from_id LEFT JOIN act at ON at.id = ce.to_id "
        "WHERE ce.valid_to IS NULL AND (af.id IS NOT NULL OR at.id IS NOT NULL)",
        values, store::EDGE_COLUMNS);
    if (tag) reference += " AND ce.task_tag = ?";
    reference +=
        " ORDER BY MAX(COALESCE(ABS(af.a), 0), COALESCE(ABS(at.a), 0)) DESC, ce.confidence "
        "DESC, ce.id LIMIT ?";
    SCOPED_TRACE(round);
    const auto expected = rows(reference, ids, act, tag, limit);
    // Both the per-pair parameter form and the JSON form must equal the reference row for row.
    EXPECT_EQ(rows(activated_edges_sql(n, tag.has_value()), ids, act, tag, limit), expected);
    EXPECT_EQ(rows(activated_edges_json_sql(tag.has_value()), ids, act, tag, limit, true),
              expected);
  }
}

// The JSON form carries plain ids only; anything that would need escaping goes the other way.
TEST(ActivatedChunksJson, RefusesIdsNeedingEscapes) {
  // Each call pairs a plain id "c1" with the id under test, so only that id decides the outcome.
  const auto json = [](std::string_view id) {
    return activated_chunks_json({{"c1", 0.5}, {id, -0.25}});
  };
  // Colon, dash, underscore and tilde need no escaping and are accepted.
  EXPECT_TRUE(json("d12:x-y_z~").has_value());
  // A quote, a backslash, a newline, a DEL byte, non-ASCII bytes and an embedded NUL each make the
  // whole JSON form refused.
  for (std::string_view id : {std::string_view("a\"b"), std::string_view("a\\b"),
                              std::string_view("a\nb"), std::string_view("\x7f"),
                              std::string_view("caf\xc3\xa9"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(json(id).has_value()) << id;
  }
}

// Hybrid retrieval's edges computed the plain way on a graph of its own: every activated chunk
// collected, the first 900 read, every chunk used to score and explain the edges.
std::vector<std::pair<int64_t, Reach>> plain_hybrid_edges(store::CausalStore& st,
                                                          const std::string& query,
                                                          uint64_t limit) {
  // Loads a fresh graph and gathers seeds from the graph scan plus up to 16 token overlap seeds,
  // skipping nodes already present.
  auto g = hippocampus::load_graph(st);
  EXPECT_TRUE(g.ok());
  std::vector<uint32_t> seeds = hippocampus::scan_seed_nodes(*g, query, std::nullopt);
  auto ids = token_overlap_seeds(st, tokenizer::tokenize(query, true), std::nullopt, 16);
  EXPECT_TRUE(ids.ok());
  for (const auto& id : *ids) {
    auto n = g->find(id);
    if (n && std::find(seeds.begin(), seeds.end(), *n) == seeds.end()) seeds.push_back(*n);
  }
  // The forward spread returns the activated nodes in order; that order fixes which chunks fall
  // within the first 900.
  const auto activated =
      hippocampus::spread_activation(*g, seeds, hippocampus::Direction::kForward, true);
  struct Chunk {
    std::string id;
    float a;
    Reach reach;
  };
  std::vector<Chunk> chunks;
  for (const auto& n : activated) {
    const std::string& id = g->node_id(n.node);
    // Keeps only chunk nodes whose activation magnitude reaches the graph's threshold.
    if (std::fabs(n.activation) < g->threshold || !hippocampus::is_chunk_node_id(id)) continue;
    Reach r{n.hop, std::nullopt, std::nullopt};
    // A chunk reached over an edge records that edge's kind and its source node's text, so the
    // explanation can be compared.
    if (n.kind) {
      r.via_kind = std::string(hippocampus::kind_name(*n.kind));
      r.via_text = g->node_texts[n.source];
    }
    chunks.push_back({id, n.activation, r});
  }
  // Only the first 900 chunks are bound, while scoring below looks through all of them.
  const size_t used = std::min<size_t>(chunks.size(), 900);
  auto conn = store::checkout_connection(st);
  EXPECT_TRUE(conn.ok());
  auto stmt = (*conn)->prepare_uncached(activated_edges_sql(used, false));
  EXPECT_TRUE(stmt.ok());
  int p = 1;
  for (size_t i = 0; i < used; ++i) {
    stmt->bind(p, chunks[i].id);
    stmt->bind(p + 1, static_cast<double>(chunks[i].a));
    p += 2;
  }
  // Reads at least 10 rows, and twice the limit when that is larger, so limit 10 reads 20.
  stmt->bind(p, static_cast<int64_t>(std::max<uint64_t>(10, 2 * limit)));
  struct Scored {
    float score;
    int64_t id;
    const Reach* reach;
  };
  std::vector<Scored> scored;
  while (*stmt->step()) {
    Scored sc{0.0f, stmt->int64_at(0), nullptr};
    // Columns 1 and 3 are read as the edge's two chunk ids. The score is the larger activation
    // magnitude of the ends found among all chunks, and the reach is that end's. On equal
    // magnitudes the end looked up first keeps the reach.
    for (int col : {1, 3}) {
      const std::string end(stmt->text_view_at(col));
      auto it = std::find_if(chunks.begin(), chunks.end(),
                             [&](const Chunk& c) { return c.id == end; });
      if (it == chunks.end()) continue;
      if (!sc.reach || std::fabs(it->a) > sc.score) {
        sc.score = std::fabs(it->a);
        sc.reach = &it->reach;
      }
    }
    scored.push_back(sc);
  }
  // The stable sort keeps the SQL's row order among equal scores.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::pair<int64_t, Reach>> out;
  for (const auto& sc : scored) {
    if (out.size() >= limit) break;
    out.emplace_back(sc.id, *sc.reach);
  }
  return out;
}

// A query that every chunk contains seeds them all, with magnitudes tied across the cut at 900
// chunks: the edges and their explanations are those of the plain computation.
TEST_F(HybridTest, HugeSeedSetGivesThePlainEdges) {
  std::mt19937 rng(3);
  const std::vector<std::string> relations = {"caused", "enabled", "prevented", "caused"};
  // 1400 edges between up to 1500 chunk texts, all containing "step", with timestamps that rise
  // with the loop index.
  for (int i = 0; i < 1400; ++i) {
    const int a = static_cast<int>(rng() % 1500);
    const int b = static_cast<int>(rng() % 1500);
    const int64_t id = edge(fmt::format("tok5{} step", a), fmt::format("tok5{} step", b),
                            std::nullopt, 0.5, 0, 1000 + i);
    // Relations are chosen at random; "caused" is listed twice, so it comes up about half the
    // time.
    exec(fmt::format("UPDATE causal_edges SET relation = '{}' WHERE id = {}",
                     relations[rng() % relations.size()], id));
  }
  auto m = built();
  // The upper-case query must seed like the lower-case one, and "tok51 step" mixes a narrow token
  // with a common one.
  for (const std::string query : {"tok5", "TOK5", "step", "tok51 step"}) {
    SCOPED_TRACE(query);
    const auto expected = plain_hybrid_edges(store(), query, 10);
    auto result = hybrid_search(*m, query, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->edges.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(result->edges[i].edge.id, expected[i].first) << i;
      EXPECT_EQ(result->edges[i].reach.hop, expected[i].second.hop) << i;
      EXPECT_EQ(result->edges[i].reach.via_kind, expected[i].second.via_kind) << i;
      EXPECT_EQ(result->edges[i].reach.via_text, expected[i].second.via_text) << i;
    }
  }
}

TEST_F(HybridTest, TokenOverlapSeedsOfLongQueriesEqualGroupingEveryPosting) {
  // Many token lists at once, long enough to be read in several pages, and queries of hundreds
  // of tokens with repeats, unknown and non-ASCII tokens: the top is decided among many lists.
  // The longest queries hold enough distinct tokens to be ranked by counting every posting.
  std::vector<std::string> vocab;
  // 400 plain tokens plus four non-ASCII ones.
  for (int i = 0; i < 400; ++i) vocab.push_back(fmt::format("w{}", i));
  for (const char* odd : {"超时", "部署", "d\xc3\xa9j\xc3\xa0", "\xf0\x9f\x9a\x80"}) {
    vocab.emplace_back(odd);
  }
  std::mt19937 rng(11);
  {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto tx = store::Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    auto fact = (*conn)->prepare(
        "INSERT INTO agent_facts (id, key, value, scope, source, confidence, created_at, "
        "updated_at, valid_to) VALUES (?1, 'k', 'v' || ?1, ?2, 'agent', 0.5, 0, 0, ?3)");
    ASSERT_TRUE(fact.ok());
    // Facts 1 to 60 alternate between scopes "user" and "agent". Every fourth fact is retired.
    for (int i = 1; i <= 60; ++i) {
      (*fact)->reset();
      (*fact)->bind(1, i).bind(2, i % 2 ? "user" : "agent");
      if (i % 4 == 0) {
        (*fact)->bind(3, 7);
      } else {
        (*fact)->bind_null(3);
      }
      ASSERT_TRUE((*fact)->run().ok());
    }
    auto post = (*conn)->prepare("INSERT INTO bm25_index (token, chunk_id) VALUES (?1, ?2)");
    ASSERT_TRUE(post.ok());
    for (size_t t = 0; t < vocab.size(); ++t) {
      // Densities from about one chunk in two down to a handful of chunks in all.
      const double density = 0.5 / static_cast<double>(1 + t % 25);
      for (int c = 0; c < 900; ++c) {
        // The first 60 chunk ids are facts 1 to 60, and the rest are plain ids c60 to c899.
        const std::string id = c < 60 ? fmt::format("fact:{}", c + 1) : fmt::format("c{}", c);
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= density) continue;
        (*post)->reset();
        (*post)->bind(1, vocab[t]).bind(2, id);
        ASSERT_TRUE((*post)->run().ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  for (size_t len : {3, 20, 80, 300, 700, 2000}) {
    std::vector<std::string> q;
    for (size_t i = 0; i < len; ++i) {
      // About one token in nine is one of five absent tokens, so queries repeat unknown tokens
      // too.
      q.push_back(rng() % 9 == 0 ? fmt::format("absent{}", rng() % 5)
                                 : vocab[rng() % vocab.size()]);
    }
    for (const std::optional<std::string>& scope :
         {std::optional<std::string>(), std::optional<std::string>("user")}) {
      for (size_t limit : {size_t{1}, size_t{16}, size_t{200}}) {
        const auto expected = grouped_overlap(store(), q, scope, static_cast<int64_t>(limit));
        auto got = token_overlap_seeds(store(), q, scope, limit);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, expected) << fmt::format("length {} scope {} limit {}", len,
                                                 scope.value_or("-"), limit);
        auto count = token_overlap_seed_count(store(), q, scope, limit);
        ASSERT_TRUE(count.ok()) << count.error().to_string();
        EXPECT_EQ(*count, expected.size()) << len;
      }
    }
  }
}

TEST(TokenOverlapSeeds, CountingReadsTheIdsOfAUtf16StoreAndRefusesNonTextOnes) {
  // A store whose file keeps text in UTF-16 (made so before it was first opened): the counted
  // ids must still be the text ids. Then a posting whose id is a blob: long and short queries
  // fail alike instead of counting it.
  store::testing::TempDir dir;
  const std::string path = dir.file("utf16.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA encoding = 'UTF-16le'; CREATE TABLE made (x);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto opened = store::open_file(path);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  store::CausalStore& store = *opened;
  std::vector<std::string> vocab;
  for (int i = 0; i < 300; ++i) vocab.push_back(fmt::format("w{}", i));
  std::mt19937 rng(3);
  {
    auto conn = store::checkout_connection(store);
    ASSERT_TRUE(conn.ok());
    auto post = (*conn)->prepare("INSERT INTO bm25_index (token, chunk_id) VALUES (?1, ?2)");
    ASSERT_TRUE(post.ok());
    for (int c = 0; c < 200; ++c) {
      // Every third id is non-ASCII, so the counted ids must come back as the same UTF-8 text.
      const std::string id = c % 3 ? fmt::format("c{}", c) : fmt::format("d\xc3\xa9j\xc3\xa0{}", c);
      for (const auto& token : vocab) {
        if (rng() % 10 != 0) continue;
        (*post)->reset();
        (*post)->bind(1, token).bind(2, id);
        ASSERT_TRUE((*post)->run().ok());
      }
    }
  }
  // The query is the whole 300-token vocabulary, so the long-query path is the one compared.
  for (size_t limit : {size_t{1}, size_t{16}, size_t{100}}) {
    const auto expected = grouped_overlap(store, vocab, std::nullopt, static_cast<int64_t>(limit));
    auto got = token_overlap_seeds(store, vocab, std::nullopt, limit);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, expected) << limit;
  }
  {
    auto conn = store::checkout_connection(store);
    ASSERT_TRUE(conn.ok());
    // A posting whose chunk id is a blob rather than text.
    ASSERT_TRUE((*conn)->exec("INSERT INTO bm25_index (token, chunk_id) VALUES ('w7', x'3432')").ok());
  }
  // Both the long query and the single-token query must fail rather than count the blob id.
  EXPECT_FALSE(token_overlap_seeds(store, vocab, std::nullopt, 16).ok());
  EXPECT_FALSE(token_overlap_seeds(store, {"w7"}, std::nullopt, 16).ok());
}

// A chunk far past the 900 read ones, reached by spreading at exactly the magnitude of the
// seeds before it, still explains the edge it starts: the cut keeps equal magnitudes.
TEST_F(HybridTest, ChunkTiedPastTheReadOnesStillExplainsItsEdge) {
  const int64_t first = edge("tok5 source", "quiet other", std::nullopt, 1.0, 0, 1000);
  const int64_t tied = edge("quiet other", "tok5 target", std::nullopt, 1.0, 0, 1001);
  // 1000 fillers also contain "tok5", which pushes the quiet chunk far past the first 900 read
  // chunks.
  for (int i = 0; i < 1000; ++i) chunk(fmt::format("tok5 filler {}", i));
  // Seeds at 0.5 + 0.5 * 0.4 = 0.7, the source at 1.0 whose caused edge of weight 1.0 gives the
  // quiet chunk 1.0 * 1.0 * 0.7 = 0.7 as well; the quiet chunk comes last in node order.
  exec("UPDATE chunks SET q_value = 0.4, created_at = rowid");
  exec("UPDATE chunks SET q_value = 1.0 WHERE text = 'tok5 source'");
  exec("UPDATE chunks SET created_at = 1000000 WHERE text = 'quiet other'");
  auto m = built();
  const auto expected = plain_hybrid_edges(store(), "tok5", 10);
  auto result = hybrid_search(*m, "tok5", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(result->edges.size(), 2u);
  EXPECT_EQ(result->edges[0].edge.id, first);
  EXPECT_EQ(result->edges[1].edge.id, tied);
  // The tied edge's reach is one hop from the source over the caused edge, as the plain
  // computation explains it.
  EXPECT_EQ(result->edges[1].reach.hop, 1);
  EXPECT_EQ(result->edges[1].reach.via_kind, expected[1].second.via_kind);
  EXPECT_EQ(result->edges[1].reach.via_text, std::optional<std::string>("tok5 source"));
}

// The reading of a spread against the plain walk over the whole ordered list: chunk, fact and
// scope nodes (two chunks sharing an id), tied magnitudes, cuts small enough that the walk stops
// early, NaN and infinite q-values, and learning between spreads of one graph.
TEST(ReadSpreadTest, SameAsWalkingTheWholeOrderedList) {
  using hippocampus::ActivatedNode;
  using hippocampus::SpreadHit;
  // Eight rounds with their own seeds, each on a random graph of 300 to 599 nodes.
  for (uint32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 rng(500 + round);
    const size_t count = 300 + rng() % 300;
    std::vector<hippocampus::NodeRecord> nodes;
    for (size_t i = 0; i < count; ++i) {
      hippocampus::NodeRecord r;
      const uint32_t pick = rng() % 10;
      // About one node in ten gets a fact id (mod 40, so facts repeat), one in ten a scope id, and
      // one in ten the shared "c-dup" id. The rest get unique chunk ids.
      r.id = pick == 0   ? fmt::format("fact:{}", i % 40)
             : pick == 1 ? fmt::format("scope:s{}", i)
             : pick == 2 ? std::string("c-dup")
                         : fmt::format("c{}", i);
      r.text = fmt::format("node {}", i);
      r.q_value = static_cast<float>(rng() % 4) / 3.0f;
      nodes.push_back(std::move(r));
    }
    std::vector<uint32_t> nan_nodes;
    // Only rounds 3 and 7 give six nodes a NaN or infinite q-value; those nodes are also added as
    // seeds below.
    for (int i = 0; round % 4 == 3 && i < 6; ++i) {
      nan_nodes.push_back(static_cast<uint32_t>(rng() % count));
      nodes[nan_nodes.back()].q_value =
          i % 2 ? std::nanf("") : std::numeric_limits<float>::infinity();
    }
    std::vector<hippocampus::EdgeRecord> edges;
    for (size_t i = 0; i < count * 2; ++i) {
      // 2 × count random edges with weights from 0 to 1 in thirds and a kind from 0 to 6.
      edges.push_back({nodes[rng() % count].id, nodes[rng() % count].id,
                       static_cast<float>(rng() % 4) / 3.0f, true,
                       static_cast<hippocampus::EdgeKind>(rng() % 7), 0});
    }
    hippocampus::Graph g = hippocampus::build_graph(nodes, edges);
    for (int call = 0; call < 6; ++call) {
      SCOPED_TRACE(call);
      std::vector<uint32_t> seeds;
      // Seeds every stride-th node, with a stride from 1 to 6, and caps of 1 to 60 chunks and 1 to
      // 80 coactivated chunks.
      const uint32_t stride = 1 + rng() % 6;
      for (uint32_t i = 0; i < g.node_count; i += stride) seeds.push_back(i);
      seeds.insert(seeds.end(), nan_nodes.begin(), nan_nodes.end());
      const size_t max_chunks = 1 + rng() % 60;
      const size_t coactivated_chunks = 1 + rng() % 80;
      // The same spread on the same graph twice: the first as the whole list.
      hippocampus::Graph copy = hippocampus::build_graph(nodes, edges);
      copy.edge_weight = g.edge_weight;
      copy.edge_signed = g.edge_signed;
      copy.edge_signed_rev = g.edge_signed_rev;
      const std::vector<ActivatedNode> list =
          hippocampus::spread_activation(copy, seeds, hippocampus::Direction::kForward, true);
      hippocampus::SpreadResult spread =
          hippocampus::spread(g, seeds, hippocampus::Direction::kForward, true);
      const SpreadReading got = read_spread(g, spread, max_chunks, coactivated_chunks);

      // The walk over the whole ordered list. It counts nodes above threshold and their highest
      // hop. It takes nodes into `coactivated` until that many chunk nodes are in. It keeps every
      // fact. It keeps each chunk id once, and once `max_chunks` chunks are held it keeps only
      // later chunks whose magnitude equals the weakest kept.
      SpreadReading want;
      std::optional<float> weakest;
      size_t co = 0;
      std::set<std::string> seen;
      for (const auto& node : list) {
        if (std::fabs(node.activation) < g.threshold) continue;
        want.activated_nodes += 1;
        want.max_hop = std::max(want.max_hop, node.hop);
        const bool chunk = g.is_chunk_node(node.node);
        const bool fact = g.is_fact_node(node.node);
        if (co < coactivated_chunks) {
          want.coactivated.push_back(node.node);
          if (chunk) ++co;
        }
        if (!fact && (!chunk || (weakest && std::fabs(node.activation) < *weakest))) continue;
        SpreadHit hit;
        hit.node = node.node;
        if (fact) {
          want.facts.push_back(hit);
        } else if (seen.insert(g.node_id(node.node)).second) {
          want.chunks.push_back(hit);
          if (want.chunks.size() == max_chunks) weakest = std::fabs(node.activation);
        }
      }
      const auto nodes_of = [](const std::vector<SpreadHit>& hits) {
        std::vector<uint32_t> out;
        for (const auto& h : hits) out.push_back(h.node);
        return out;
      };
      EXPECT_EQ(got.activated_nodes, want.activated_nodes);
      EXPECT_EQ(got.max_hop, want.max_hop);
      EXPECT_EQ(got.coactivated, want.coactivated);
      EXPECT_EQ(nodes_of(got.facts), nodes_of(want.facts));
      EXPECT_EQ(nodes_of(got.chunks), nodes_of(want.chunks));
      EXPECT_GT(list.size(), 20u);
      for (const auto& h : got.chunks) {
        const auto* node = &*std::find_if(list.begin(), list.end(),
                                          [&](const auto& n) { return n.node == h.node; });
        // Activations must match bit for bit, so NaN and -0.0 compare as written rather than by
        // value.
        EXPECT_EQ(std::bit_cast<uint32_t>(h.activation), std::bit_cast<uint32_t>(node->activation));
        EXPECT_EQ(h.hop, node->hop);
        EXPECT_EQ(h.edge_kind(), node->kind);
        if (node->kind) {
          EXPECT_EQ(h.source, node->source);
        }
      }
      // Both spreads must leave the same edge weights, so the learning inside `spread` matches
      // that of `spread_activation`.
      ASSERT_EQ(g.edge_weight, copy.edge_weight);
    }
  }
}

}  // namespace
}  // namespace tarnwick::retrieval

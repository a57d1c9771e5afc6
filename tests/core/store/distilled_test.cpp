/*
 * Tests how extracted items become distilled chunks and causal edges. insert_distilled_chunk
 * writes one chunk, its BM25 postings and an edge from the chunk to itself. record_distilled
 * labels the text with a date, picks a confidence by item kind, skips texts already stored, and
 * retires older live edges that a superseding item names, writing a marker chunk for each. The
 * fixture pins the clock at kNow, wraps record_distilled so that a failed write fails the test,
 * and seeds older edges directly through SQL.
 */
#include "core/store/distilled.hpp"

#include <gtest/gtest.h>

#include "core/store/edges.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using extractor::CausalRelation;
using extractor::ItemKind;
using extractor::RawItem;
using testing::StoreTest;

constexpr int64_t kNow = 1710000000;  // 2024-03-09 16:00:00 UTC

class DistilledTest : public StoreTest {
 protected:
  // The clock stays at kNow for the whole test, so discovered_at, undated labels and vague-date
  // event times all read this one value.
  DistilledTest() : clock_(kNow) {}

  // On failure the test is marked failed and a default DistilledWrite is returned, so the test
  // body keeps running.
  DistilledWrite record(const RawItem& item) {
    auto written = record_distilled(store(), item);
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    return written.ok() ? *written : DistilledWrite{};
  }
  static RawItem item(ItemKind kind, std::string text, std::optional<std::string> date) {
    RawItem i;
    i.kind = kind;
    i.text = std::move(text);
    i.date = std::move(date);
    return i;
  }
  // An older live edge whose decision chunk holds `decision`.
  int64_t older_edge(const std::string& decision, int64_t event_time = 1000) {
    // The counter is static and so shared by every test in the process: each call mints fresh
    // chunk ids (d1, d2, ...) with their outcome chunks prefixed by 'o'.
    static int n = 0;
    const std::string id = "d" + std::to_string(++n);
    exec("INSERT INTO chunks (id, text, created_at) VALUES ('" + id + "', '" + decision +
         "', 1), ('o" + id + "', 'fine', 1)");
    // The edge is written with no valid_to, so it starts live, and with discovered_at 1, so it is
    // older than anything recorded at kNow.
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
        "VALUES ('" +
        id + "', 'o" + id + "', 'caused', " + std::to_string(event_time) + ", 1)");
    // The largest edge id is taken as the edge just inserted.
    return scalar("SELECT MAX(id) FROM causal_edges");
  }
  bool live(int64_t edge) {
    // Yields 1 for an edge with no end time and 0 once it has been retired.
    return scalar("SELECT valid_to IS NULL FROM causal_edges WHERE id = " + std::to_string(edge));
  }

  clock::ScopedFakeClock clock_;
};

TEST_F(DistilledTest, InsertDistilledChunkWritesChunkPostingsAndSelfEdge) {
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  auto a = insert_distilled_chunk(**conn, "Prefer Postgres replicas", 500, 600, 0.7);
  // The same text twice still gets two chunk ids: this call does not look for duplicates, which
  // record_distilled does.
  auto b = insert_distilled_chunk(**conn, "Prefer Postgres replicas", 500, 600, 0.7);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->first, b->first);
  // The chunk id begins with "distill:" and the event time given.
  EXPECT_EQ(a->first.rfind("distill:500:", 0), 0u);
  auto edge = get_edge(store(), a->second);
  ASSERT_TRUE(edge.ok() && edge->has_value());
  const EdgeRow& e = **edge;
  EXPECT_EQ(e.from_id, a->first);
  EXPECT_EQ(e.to_id, a->first);
  EXPECT_EQ(e.relation, "caused");
  EXPECT_EQ(e.discovered_by, "distill");
  EXPECT_EQ(e.event_time, 500);
  EXPECT_EQ(e.discovered_at, 600);
  EXPECT_DOUBLE_EQ(e.confidence, 0.7);
  // A distilled self edge carries none of the optional fields.
  EXPECT_FALSE(e.valid_to || e.outcome_polarity || e.task_tag || e.influenced_by);
  // Counts both chunks just written, since the fixture's store starts with no chunks.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE sparse_code IS NULL"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bm25_index WHERE chunk_id = '" + a->first +
                   "' AND token IN ('prefer', 'postgres', 'replicas')"),
            3);
}

TEST_F(DistilledTest, DatesTextsAndDuplicates) {
  // Surrounding whitespace is trimmed and the date is prefixed in brackets.
  auto first = record(item(ItemKind::kLesson, "  Pin the compiler version \n", "2024-03-05"));
  EXPECT_FALSE(first.duplicate);
  ASSERT_TRUE(first.edge_id);
  EXPECT_EQ(text("SELECT text FROM chunks WHERE id = '" + first.chunk_id + "'"),
            "[2024-03-05] Pin the compiler version");
  EXPECT_EQ(
      scalar("SELECT event_time FROM causal_edges WHERE id = " + std::to_string(*first.edge_id)),
      1709596800);
  EXPECT_EQ(
      scalar("SELECT discovered_at FROM causal_edges WHERE id = " + std::to_string(*first.edge_id)),
      kNow);

  const int64_t edges = scalar("SELECT COUNT(*) FROM causal_edges");
  // The same text under another kind counts as a duplicate: it returns the first chunk id and
  // writes no edge.
  auto again = record(item(ItemKind::kEvent, "Pin the compiler version", "2024-03-05"));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.chunk_id, first.chunk_id);
  EXPECT_FALSE(again.edge_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges"), edges);

  // A date that is not a calendar date is kept verbatim as the label, and the event time falls
  // back to the clock.
  auto vague = record(item(ItemKind::kEvent, "Release planned", "next week"));
  EXPECT_EQ(text("SELECT text FROM chunks WHERE id = '" + vague.chunk_id + "'"),
            "[next week] Release planned");
  EXPECT_EQ(
      scalar("SELECT event_time FROM causal_edges WHERE id = " + std::to_string(*vague.edge_id)),
      kNow);

  // With no date, the label is the fake clock's day.
  auto undated = record(item(ItemKind::kEvent, "Standup moved", std::nullopt));
  EXPECT_EQ(text("SELECT text FROM chunks WHERE id = '" + undated.chunk_id + "'"),
            "[2024-03-09] Standup moved");
  EXPECT_EQ(
      scalar("SELECT event_time FROM causal_edges WHERE id = " + std::to_string(*undated.edge_id)),
      1709942400);
}

TEST_F(DistilledTest, ConfidenceByKindAndCausalItems) {
  auto lesson = record(item(ItemKind::kLesson, "lesson text", "2024-01-01"));
  auto event = record(item(ItemKind::kEvent, "event text", "2024-01-01"));
  // Confidence depends on the kind: 0.7 for a lesson and 0.6 for an event; a causal item also gets
  // 0.7, as checked below.
  EXPECT_EQ(
      text("SELECT confidence FROM causal_edges WHERE id = " + std::to_string(*lesson.edge_id)),
      "0.7");
  EXPECT_EQ(
      text("SELECT confidence FROM causal_edges WHERE id = " + std::to_string(*event.edge_id)),
      "0.6");

  RawItem causal = item(ItemKind::kCausal, "latency dropped", "2024-01-02");
  auto plain = record(causal);
  auto edge = get_edge(store(), *plain.edge_id);
  ASSERT_TRUE(edge.ok() && edge->has_value());
  // A causal item with no decision gets "unknown action" as its decision, and the returned chunk
  // id is that of its outcome chunk.
  EXPECT_EQ((*edge)->decision, "unknown action");
  EXPECT_EQ((*edge)->outcome, "[2024-01-02] latency dropped");
  EXPECT_EQ((*edge)->relation, "caused");
  EXPECT_EQ((*edge)->from_id.rfind("distill:d1704153600:", 0), 0u);
  EXPECT_EQ((*edge)->to_id.rfind("distill:o1704153600:", 0), 0u);
  EXPECT_EQ(plain.chunk_id, (*edge)->to_id);
  EXPECT_DOUBLE_EQ((*edge)->confidence, 0.7);

  RawItem enabled = item(ItemKind::kCausal, "deploys got faster", "2024-01-02");
  enabled.decision = "cache the build";
  enabled.causal_relation = CausalRelation::kEnabled;
  auto written = record(enabled);
  edge = get_edge(store(), *written.edge_id);
  EXPECT_EQ((*edge)->decision, "cache the build");
  EXPECT_EQ((*edge)->relation, "enabled");

  // An outcome equal to any stored distilled text is a duplicate, whatever its decision.
  RawItem same = item(ItemKind::kCausal, "event text", "2024-01-01");
  same.decision = "new decision";
  EXPECT_TRUE(record(same).duplicate);
}

TEST_F(DistilledTest, SupersessionRetiresMatchingOlderEdges) {
  // Of these older edges only `staging` is retired. Its text shares words with the item, whereas
  // the others either name a change themselves, are timed after now, share only a date, or are
  // unrelated.
  const int64_t staging = older_edge("using the staging database for tests");
  const int64_t cue = older_edge("staging database removed from tests");
  const int64_t later = older_edge("using the staging database for tests", kNow + 10);
  const int64_t dated = older_edge("staging database refresh on 2024-05-10");
  const int64_t unrelated = older_edge("deploy on fridays");

  auto written = record(item(
      ItemKind::kEvent, "The staging database is no longer used after 2024-05-10", std::nullopt));
  EXPECT_EQ(written.superseded, std::vector<int64_t>{staging});
  EXPECT_FALSE(live(staging));
  EXPECT_EQ(scalar("SELECT superseded_by FROM causal_edges WHERE id = " + std::to_string(staging)),
            *written.edge_id);
  EXPECT_EQ(scalar("SELECT valid_to FROM causal_edges WHERE id = " + std::to_string(staging)),
            kNow);
  EXPECT_TRUE(live(cue) && live(later) && live(dated) && live(unrelated));
  EXPECT_TRUE(live(*written.edge_id));
  // Each retirement also writes a marker chunk holding the old decision, labelled with the clock's
  // date.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE text = '[2024-03-09] Cancelled/superseded: "
                   "using the staging database for tests'"),
            1);

  // The marker itself names a change, so it is never retired later.
  auto next = record(item(ItemKind::kEvent, "staging database tests no longer run", std::nullopt));
  EXPECT_TRUE(next.superseded.empty());
}

TEST_F(DistilledTest, SupersessionTargets) {
  const int64_t year = older_edge("budget 2023 2024 review");
  RawItem digits = item(ItemKind::kEvent, "numbers changed", "2024-06-01");
  // A target made only of numbers retires nothing, even though the old edge holds both of them.
  digits.supersedes = "2023 2024";
  EXPECT_TRUE(record(digits).superseded.empty());
  EXPECT_TRUE(live(year));

  const int64_t cache = older_edge("redis cache layer");
  RawItem empty_target = item(ItemKind::kEvent, "redis cache layer removed", "2024-06-01");
  // An explicit empty target retires nothing, although the item's own text repeats the old
  // decision and names a change.
  empty_target.supersedes = "";
  EXPECT_TRUE(record(empty_target).superseded.empty());
  EXPECT_TRUE(live(cache));

  RawItem explicit_target = item(ItemKind::kLesson, "use memcached", "2024-06-02");
  // The explicit target matches words found in the older edge's decision.
  explicit_target.supersedes = "redis cache";
  EXPECT_EQ(record(explicit_target).superseded, std::vector<int64_t>{cache});

  // A causal item never retires its own edge, even when its decision matches the target.
  RawItem causal = item(ItemKind::kCausal, "old queue no longer needed", "2024-06-03");
  causal.decision = "old queue no longer needed";
  auto own = record(causal);
  EXPECT_TRUE(own.superseded.empty());
  EXPECT_TRUE(live(*own.edge_id));
}

}  // namespace
}  // namespace tarnwick::store

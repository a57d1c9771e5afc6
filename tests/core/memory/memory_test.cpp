/*
 * Exercises the Memory's in-memory graph over the store: the first build and its one-way failure,
 * rebuilds chosen by change count and age, rebuilds that overlap patches, edge patches on a built
 * graph, and the co-activation pairs that are buffered and later flushed into cooccurrence_edges.
 * Patches, rebuilds and staleness checks meet in the counters graph_generation,
 * changes_since_build and graph_built_at, and in graph_mu; the tests read these directly to tell
 * which graph won. A patch only lands after ensure_graph_built, and background work runs
 * off-thread only for a Memory held by a std::shared_ptr.
 */
#include "core/memory/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/hippocampus/fact_nodes.hpp"
#include "core/hippocampus/load.hpp"
#include "core/hippocampus/recall.hpp"
#include "core/hippocampus/update.hpp"
#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::memory {
namespace {

using store::testing::edge_row;

class MemoryTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // These three chunks become the three nodes the build tests count; d2 has no edge, so a later
    // patch on it is easy to spot.
    exec(
        "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'enable redis cache', 1), "
        "('o1', 'latency fell', 1), ('d2', 'other decision', 2)");
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
        "discovered_at) VALUES ('d1', 'o1', 'caused', 0.9, 1, 1)");
  }
  // Shared ownership matters here: spawn_prewarm and the background refresh run off-thread for a
  // Memory held this way, while a plain Memory is rebuilt on the caller's thread.
  std::shared_ptr<Memory> make() { return std::make_shared<Memory>(store(), "core"); }
  int64_t cooccurrence_count() { return scalar("SELECT COUNT(*) FROM cooccurrence_edges"); }
};

TEST_F(MemoryTest, BuildOnceAndFailedFirstBuildIsFinal) {
  auto m = make();
  // A fresh Memory has no graph yet, so it needs a build and reports zero nodes.
  EXPECT_TRUE(graph_needs_build(*m));
  EXPECT_EQ(graph_node_count(*m), 0u);
  ensure_graph_built(*m);
  EXPECT_TRUE(graph_is_built(*m));
  EXPECT_EQ(graph_node_count(*m), 3u);
  EXPECT_TRUE(graph_has_node(*m, "d1"));
  EXPECT_FALSE(graph_has_node(*m, "zz"));
  // The first build sets the generation to 1; a second ensure_graph_built does nothing, so the
  // generation stays 1.
  EXPECT_EQ(m->graph_generation.load(), 1u);
  ensure_graph_built(*m);
  EXPECT_EQ(m->graph_generation.load(), 1u);

  // A text q_value that the loader cannot read makes this Memory's first build fail.
  exec("INSERT INTO chunks (id, text, created_at, q_value) VALUES ('bad', 'x', 3, 'NaN?')");
  auto failing = make();
  ensure_graph_built(*failing);
  EXPECT_EQ(failing->graph.state, GraphState::kFailed);
  exec("DELETE FROM chunks WHERE id = 'bad'");
  // Even after the bad row is gone and 1000 changes are counted, neither ensure_graph_built nor
  // refresh_graph_if_stale tries again: kFailed is final and no longer counts as needing a build.
  failing->changes_since_build = 1000;
  ensure_graph_built(*failing);
  refresh_graph_if_stale(*failing);
  EXPECT_EQ(failing->graph.state, GraphState::kFailed);
  EXPECT_FALSE(graph_needs_build(*failing));

  // A failed rebuild of a built graph keeps the old one.
  rebuild_graph_with(*m, [] { return Result<hippocampus::Graph>(Error("boom")); });
  EXPECT_TRUE(graph_is_built(*m));
  EXPECT_EQ(graph_node_count(*m), 3u);
}

// The rule the cases trace: 512 changes rebuild at once; fewer changes rebuild only when at least
// one is counted and 900 s have passed since graph_built_at. With zero changes, age alone never
// rebuilds, and 511 changes at 899 s stay on generation 1.
TEST_F(MemoryTest, StalenessThresholds) {
  struct Case {
    const char* name;
    uint64_t changes;
    int64_t age;
    bool rebuilds;
  };
  const Case cases[] = {
      {"511 changes, 899 s", 511, 899, false},
      {"512 changes", 512, 0, true},
      {"1 change, 900 s", 1, 900, true},
      {"0 changes, very old", 0, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake clock pins graph_built_at to 1700000000, so a rebuild's timestamp is exactly that
    // plus the advanced age.
    clock::ScopedFakeClock fake(1700000000);
    auto m = make();
    ensure_graph_built(*m);
    ASSERT_EQ(m->graph_built_at.load(), 1700000000);
    m->changes_since_build = c.changes;
    fake.advance(c.age);
    refresh_graph_if_stale(*m);
    EXPECT_EQ(m->graph_generation.load(), c.rebuilds ? 2u : 1u);
    // A rebuild clears the change count; a skipped one leaves the count as it was set.
    EXPECT_EQ(m->changes_since_build.load(), c.rebuilds ? 0u : c.changes);
    if (c.rebuilds) {
      EXPECT_EQ(m->graph_built_at.load(), 1700000000 + c.age);
    }
  }
}

TEST_F(MemoryTest, RebuildRacingAPatchIsDiscarded) {
  clock::ScopedFakeClock fake(1700000000);
  auto m = make();
  ensure_graph_built(*m);
  // After 1000 s and 600 changes the graph is stale by both rules; the advance also sets the
  // timestamp the second rebuild below must record.
  fake.advance(1000);
  m->changes_since_build = 600;

  // A patch lands on the old graph while the new one loads: the new graph is dropped, and the
  // counters stay for the next staleness check.
  rebuild_graph_with(*m, [&] {
    auto g = hippocampus::load_graph(m->store);
    // Patching from inside the loader is what makes this load overlap a patch.
    apply_edge_to_graph(*m,
                        edge_row(9, "d2", "other decision", "o9", "new outcome", "caused", 0.5));
    return g;
  });
  EXPECT_EQ(m->graph_generation.load(), 1u);
  EXPECT_EQ(m->graph_built_at.load(), 1700000000);
  EXPECT_EQ(m->changes_since_build.load(), 600u);
  EXPECT_TRUE(graph_has_node(*m, "o9"));  // the patched old graph stays

  // Changes counted during a successful load stay counted.
  rebuild_graph_with(*m, [&] {
    // Of the 603 changes counted by the end, the 600 seen before the load are cleared and the 3
    // added during it remain.
    m->changes_since_build.fetch_add(3);
    return hippocampus::load_graph(m->store);
  });
  EXPECT_EQ(m->graph_generation.load(), 2u);
  EXPECT_EQ(m->changes_since_build.load(), 3u);
  // The new timestamp is the fake clock's 1700000000 plus the 1000 s advanced above.
  EXPECT_EQ(m->graph_built_at.load(), 1700001000);
  EXPECT_FALSE(graph_has_node(*m, "o9"));  // never stored
}

TEST_F(MemoryTest, PatchesNeedABuiltGraphAndFollowASwap) {
  auto m = make();
  const store::EdgeRow row =
      edge_row(5, "d2", "other decision", "o2", "rolled back", "prevented", 0.8, "deploy", 50);
  // A patch before any build is ignored and not counted in graph_patches.
  apply_edge_to_graph(*m, row);
  EXPECT_EQ(m->graph_patches.load(), 0u);

  ensure_graph_built(*m);
  apply_edge_to_graph(*m, row);
  EXPECT_EQ(m->graph_patches.load(), 1u);
  {
    std::lock_guard lock(m->graph_mu);
    auto& g = *m->graph.graph;
    // Node lookups go through find while graph_mu is held, since rebuilds and patches swap or
    // change the graph.
    const uint32_t d2 = *g.find("d2");
    const uint32_t o2 = *g.find("o2");
    EXPECT_EQ(g.node_texts[o2], "rolled back");
    EXPECT_EQ(g.created_at[o2], 50);
    EXPECT_EQ(g.node_tag(d2), nullptr);  // the existing node keeps its fields
    // Patched edges live in added_out beside the loaded rows; d2 had no edges, so exactly one is
    // here.
    ASSERT_EQ(g.added_out[d2].size(), 1u);
    // A "prevented" edge gets a negative signed weight: -0.3 times confidence 0.8 gives -0.24.
    EXPECT_FLOAT_EQ(g.added_out[d2][0].signed_weight, -0.3f * 0.8f);
  }

  // A rebuild that swaps in a new graph while a patch is applied makes the patch run again.
  int calls = 0;
  // Bumping the generation on the first run makes patch_graph treat the graph as swapped and run
  // the patch again, for two runs in all.
  patch_graph(*m, [&](hippocampus::Graph&) {
    if (++calls == 1) m->graph_generation.fetch_add(1);
  });
  EXPECT_EQ(calls, 2);
  calls = 0;
  // When every run sees a swap, the patch runs four times and then stops retrying.
  patch_graph(*m, [&](hippocampus::Graph&) {
    m->graph_generation.fetch_add(1);
    ++calls;
  });
  EXPECT_EQ(calls, 4);
}

TEST_F(MemoryTest, CoactivationQueueKeepsChunkPairsUpToTheCap) {
  auto m = make();
  // One chunk alone forms no pair.
  record_coactivations(*m, {"d1"});
  EXPECT_TRUE(m->cooccurrence_buffer.empty());
  // Ids with the fact: and scope: prefixes are dropped; the three chunks left give their pairs in
  // input order.
  record_coactivations(*m, {"d1", "fact:3", "o1", "scope:user", "d2"});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(m->cooccurrence_buffer, (Pairs{{"d1", "o1"}, {"d1", "d2"}, {"o1", "d2"}}));

  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("c" + std::to_string(i));
  // 100 ids would give 4950 pairs, but the buffer is capped at 4000 entries; the three pairs
  // already queued stay first, so c0,c1 sits at index 3.
  record_coactivations(*m, many);
  ASSERT_EQ(m->cooccurrence_buffer.size(), 4000u);
  EXPECT_EQ(m->cooccurrence_buffer[3], (std::pair<std::string, std::string>{"c0", "c1"}));
  // Clearing keeps the final release of m from flushing these 4000 pairs into the store.
  m->cooccurrence_buffer.clear();
}

TEST_F(MemoryTest, FlushUpsertsPairsAndSkipsBadOnes) {
  auto m = make();
  for (int i = 0; i < 20; ++i) {
    // A self-pair and a pair naming the unknown chunk ghost are skipped, so only d1,o1 is
    // upserted.
    m->cooccurrence_buffer = {{"d1", "d1"}, {"d1", "ghost"}, {"d1", "o1"}};
    flush_cooccurrence(*m);
    if (i == 1) {
      // Each flush adds weight to the same row: after the second flush it is 0.25.
      EXPECT_DOUBLE_EQ(
          std::stod(*text("SELECT weight FROM cooccurrence_edges WHERE from_id = 'd1'")), 0.25);
    }
  }
  EXPECT_TRUE(m->cooccurrence_buffer.empty());
  // Twenty flushes still give a single row, and its weight stops at 1.0.
  EXPECT_EQ(cooccurrence_count(), 1);
  EXPECT_DOUBLE_EQ(std::stod(*text("SELECT weight FROM cooccurrence_edges")), 1.0);
}

TEST_F(MemoryTest, LastReleaseFlushesAndPrewarmBuilds) {
  auto m = make();
  record_coactivations(*m, {"d1", "o1"});
  // Dropping the last shared_ptr flushes the buffered pair into the store.
  m.reset();
  EXPECT_EQ(cooccurrence_count(), 1);

  m = make();
  spawn_prewarm(m);
  // Prewarm builds on another thread; this polls for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !graph_is_built(*m); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(graph_is_built(*m));
  EXPECT_EQ(graph_node_count(*m), 3u);
}

// Recalls, patches with fact-node changes, and forced refreshes with flushes run on three threads
// against one Memory.
TEST_F(MemoryTest, RecallsPatchesAndRebuildsRunConcurrently) {
  auto m = make();
  ensure_graph_built(*m);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      (void)hippocampus::associative_recall(*m, "redis", std::nullopt,
                                            hippocampus::Direction::kForward, 5, "l1", 0, true);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      apply_edge_to_graph(*m, edge_row(100 + i, "d1", "enable redis cache", "o" + std::to_string(i),
                                       "outcome", "caused", 0.5));
      hippocampus::add_fact_node(*m, i, "k", "redis cache " + std::to_string(i), 0.8, "user");
      hippocampus::retire_fact_nodes(*m, {i - 1});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // 600 changes exceed the 512 threshold, so every refresh attempts a rebuild.
      m->changes_since_build.fetch_add(600);
      refresh_graph_if_stale(*m);
      flush_cooccurrence(*m);
    }
  });
  for (auto& t : threads) t.join();
  // A recall may have started a rebuild in the background, which holds the rebuild lock; the
  // quiet rebuild below only tries that lock, so let the background one finish first.
  for (int i = 0; i < 2000 && m->rebuild_running.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(m->rebuild_running.load());
  // Every rebuild above may have overlapped a patch and been dropped; a quiet one must land.
  m->changes_since_build.fetch_add(600);
  refresh_graph_if_stale(*m);
  EXPECT_TRUE(graph_is_built(*m));
  // At least one rebuild landed after the first build.
  EXPECT_GE(m->graph_generation.load(), 2u);
}

// A rebuild in the background carries the edge patches its load overlapped: an edge already in
// its snapshot is not added a second time, a later one is; any other patch drops the new graph.
TEST_F(MemoryTest, BackgroundRebuildCarriesEdgePatchesOnly) {
  auto m = make();
  ensure_graph_built(*m);
  // Edge 7 and its outcome chunk are stored before the load, so the new snapshot already holds
  // them.
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('o2', 'stored outcome', 3)");
  exec(
      "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, event_time, "
      "discovered_at) VALUES (7, 'd2', 'o2', 'caused', 0.5, 3, 3)");
  m->changes_since_build = 600;
  rebuild_graph_carrying_patches(*m, [&] {
    auto g = hippocampus::load_graph(m->store);
    // Edge 7 is in the snapshot and is not added again; edge 9 exists only as a patch and is
    // carried over.
    apply_edge_to_graph(*m, edge_row(7, "d2", "other decision", "o2", "stored outcome", "caused", 0.5));
    apply_edge_to_graph(*m, edge_row(9, "d2", "other decision", "o9", "new outcome", "caused", 0.5));
    // Changes counted during the load survive: the 600 are cleared and these 2 remain.
    m->changes_since_build.fetch_add(2);
    return g;
  });
  EXPECT_EQ(m->graph_generation.load(), 2u);
  EXPECT_EQ(m->changes_since_build.load(), 2u);
  {
    std::lock_guard lock(m->graph_mu);
    const hippocampus::Graph& g = *m->graph.graph;
    const uint32_t d2 = *g.find("d2");
    // d2 has one loaded row edge, to o2, and one added edge, to o9, so edge 7 appears only once.
    ASSERT_EQ(g.row_ptr[d2 + 1] - g.row_ptr[d2], 1u);
    EXPECT_EQ(g.node_id(g.col_idx[g.row_ptr[d2]]), "o2");
    ASSERT_EQ(g.added_out.count(d2), 1u);
    ASSERT_EQ(g.added_out.at(d2).size(), 1u);
    EXPECT_EQ(g.node_id(g.added_out.at(d2)[0].other), "o9");
  }

  m->changes_since_build = 600;
  rebuild_graph_carrying_patches(*m, [&] {
    auto g = hippocampus::load_graph(m->store);
    apply_edge_to_graph(*m, edge_row(10, "d1", "enable redis cache", "o10", "x", "caused", 0.5));
    // Retiring a fact node is not an edge patch, so the loaded graph is dropped and the patched
    // old one stays, with o10.
    hippocampus::retire_fact_nodes(*m, {1});
    return g;
  });
  EXPECT_EQ(m->graph_generation.load(), 2u);
  EXPECT_EQ(m->changes_since_build.load(), 600u);
  EXPECT_TRUE(graph_has_node(*m, "o10"));
  // The patch log is closed once the rebuild ends, whether its graph was kept or dropped.
  EXPECT_FALSE(m->patch_log.has_value());
}

TEST_F(MemoryTest, StaleGraphIsRebuiltOffTheQueryThread) {
  auto m = make();
  ensure_graph_built(*m);
  m->changes_since_build = 600;
  refresh_graph_in_background_if_stale(*m);
  // The rebuild runs on another thread; this polls for up to 1000 × 5 ms = 5 s.
  for (int i = 0; i < 1000 && m->graph_generation.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m->graph_generation.load(), 2u);
  EXPECT_EQ(m->changes_since_build.load(), 0u);

  // Not held by a std::shared_ptr: rebuilt on the caller's thread.
  Memory plain(store(), "core");
  ensure_graph_built(plain);
  plain.changes_since_build = 600;
  refresh_graph_in_background_if_stale(plain);
  // The rebuild ran on this thread, so the generation is already 2 on return.
  EXPECT_EQ(plain.graph_generation.load(), 2u);
}

}  // namespace
}  // namespace tarnwick::memory

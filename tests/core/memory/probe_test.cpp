/*
 * Checks that probe_bypass_writes keeps a Memory's in-process graph in step with rows another
 * process writes to the same SQLite file, using a forked child with its own connection as that
 * other writer. The fixture seeds one chunk pair and edge d1→o1 before building the Memory, and
 * active_edge reads the graph under graph_mu. The tests watch the probe's marks (max_edge_id,
 * max_fact_id, data_version) and the counters graph_patches and changes_since_build. Rows the
 * process writes itself and applies through apply_edge_to_graph or note_own_edge must not be read
 * back or counted again.
 */
#include "core/memory/probe.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/memory/memory.hpp"
#include "core/util/log.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::memory {
namespace {

using store::testing::edge_row;

class ProbeTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Logging is filtered to warn because the last test expects empty stderr for an in-memory
    // store but a warning for an unopenable file.
    log::set_filter("warn");
    exec(
        "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'enable redis cache', 1), "
        "('o1', 'latency fell', 1)");
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
        "discovered_at) VALUES ('d1', 'o1', 'caused', 0.9, 1, 1)");
    // Built after seeding, so edge id 1 (d1→o1) already exists when the first graph-backed read
    // builds the graph.
    memory_ = std::make_shared<Memory>(store(), "core");
  }

  // Runs SQL in a separate process with its own connection, as another writer would.
  void write_from_other_process(const std::string& sql) {
    const std::string path = db_path();
    // The child opens its own handle after the fork and never touches the parent's pooled
    // connections.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sqlite3* db = nullptr;
      int rc = sqlite3_open(path.c_str(), &db);
      // A 5000 ms busy timeout makes the child wait out a lock the parent may hold instead of
      // failing at once with SQLITE_BUSY.
      if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 5000);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      // sqlite3_open can hand back a handle even when it fails, so the child closes it on both
      // paths.
      sqlite3_close(db);
      ::_exit(rc == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A nonzero child exit means the SQL failed; the statement text is attached to the failure
    // message.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
  }

  // Returns true only if from→to is an active edge, either in the compressed rows or in the
  // added_out overlay that holds edges patched in after the build. An unknown node gives false.
  bool active_edge(const std::string& from, const std::string& to) {
    std::lock_guard lock(memory_->graph_mu);
    auto& g = *memory_->graph.graph;
    auto a = g.find(from), b = g.find(to);
    if (!a || !b) return false;
    // The edges of node a occupy col_idx positions [row_ptr[a], row_ptr[a+1]).
    for (uint32_t p = g.row_ptr[*a]; p < g.row_ptr[*a + 1]; ++p) {
      if (g.col_idx[p] == *b && g.edge_active[p]) return true;
    }
    if (auto it = g.added_out.find(*a); it != g.added_out.end()) {
      for (const auto& e : it->second) {
        if (e.other == *b && e.active) return true;
      }
    }
    return false;
  }

  std::shared_ptr<Memory> memory_;
};

TEST_F(ProbeTest, FollowsAnotherProcessesWrites) {
  probe_bypass_writes(*memory_);  // opens the probe and builds the graph
  ASSERT_TRUE(memory_->write_probe.has_value());
  ASSERT_TRUE(graph_is_built(*memory_));
  // Baseline for checking that a probe with nothing new patches nothing.
  const uint64_t patches = memory_->graph_patches.load();

  // Nothing written: nothing read.
  probe_bypass_writes(*memory_);
  EXPECT_EQ(memory_->graph_patches.load(), patches);

  write_from_other_process(
      "INSERT INTO chunks (id, text, created_at) VALUES ('d2', 'switch to postgres', 5),"
      " ('o2', 'queries slowed', 5);"
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time,"
      " discovered_at, task_tag) VALUES ('d2', 'o2', 'caused', 0.7, 5, 5, 'db');"
      "INSERT INTO agent_facts (key, value, scope, confidence, created_at, updated_at)"
      " VALUES ('owner', 'alice', 'user', 0.9, 5, 5);");
  // Reads edge id 2 and fact id 1, so the new edge, the fact node and its scope node all appear in
  // the graph.
  probe_bypass_writes(*memory_);
  EXPECT_TRUE(active_edge("d2", "o2"));
  EXPECT_TRUE(graph_has_node(*memory_, "fact:1"));
  EXPECT_TRUE(graph_has_node(*memory_, "scope:user"));
  EXPECT_EQ(memory_->changes_since_build.load(), 2u);  // new edge nodes, new fact node
  EXPECT_EQ(memory_->write_probe->max_edge_id, 2);
  EXPECT_EQ(memory_->write_probe->max_fact_id, 1);

  // The other process invalidates the edge and the fact.
  write_from_other_process(
      "UPDATE causal_edges SET valid_to = strftime('%s','now') + 1 WHERE id = 2;"
      "UPDATE agent_facts SET valid_to = strftime('%s','now') + 1 WHERE id = 1;");
  // The probe picks up the valid_to updates and deactivates edge 2. The seeded edge d1→o1 must
  // stay untouched.
  probe_bypass_writes(*memory_);
  EXPECT_FALSE(active_edge("d2", "o2"));
  EXPECT_TRUE(active_edge("d1", "o1"));
  {
    std::lock_guard lock(memory_->graph_mu);
    auto& g = *memory_->graph.graph;
    // The invalidated fact stays in the graph as a node but is listed in retired.
    EXPECT_EQ(g.retired.count(*g.find("fact:1")), 1u);
  }
  // Two more changes on top of the earlier 2: one for the edge and one for the fact.
  EXPECT_EQ(memory_->changes_since_build.load(), 4u);
}

TEST_F(ProbeTest, OwnWritesAreReadBackWithoutCountingAgain) {
  probe_bypass_writes(*memory_);
  exec(
      "INSERT INTO chunks (id, text, created_at) VALUES ('d3', 'add index', 7), "
      "('o3', 'faster', 7)");
  exec(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
      "discovered_at) VALUES ('d3', 'o3', 'caused', 0.6, 7, 7)");
  // Id 2 is the next AUTOINCREMENT id after the seeded edge 1, so the graph already holds the row
  // the probe will later see.
  apply_edge_to_graph(*memory_, edge_row(2, "d3", "add index", "o3", "faster", "caused", 0.6));
  probe_bypass_writes(*memory_);
  EXPECT_EQ(memory_->write_probe->max_edge_id, 2);
  // The mark moves to 2, but the edge was applied by this process, so it adds no change.
  EXPECT_EQ(memory_->changes_since_build.load(), 0u);
  EXPECT_TRUE(active_edge("d3", "o3"));

  // Only co-occurrence rows changed: the marks move, nothing is applied.
  const uint64_t patches = memory_->graph_patches.load();
  const int64_t version = memory_->write_probe->data_version;
  // Co-occurrence rows do not belong in the causal graph. The file's data_version still moves, so
  // the probe must advance its mark without patching.
  write_from_other_process(
      "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) "
      "VALUES ('d1', 'd3', 0.2, 1);");
  probe_bypass_writes(*memory_);
  EXPECT_NE(memory_->write_probe->data_version, version);
  EXPECT_EQ(memory_->graph_patches.load(), patches);
}

// An own write the graph already holds moves the mark, so the probe does not read it back; an id
// past a gap does not, so a write from elsewhere that took the gap is still read.
TEST_F(ProbeTest, NotedOwnEdgesAreSkippedButGapsAreStillRead) {
  auto unbuilt = std::make_shared<Memory>(store(), "core");
  // A Memory whose graph was never built refuses the patch, and apply_edge_to_graph reports false.
  EXPECT_FALSE(apply_edge_to_graph(*unbuilt, edge_row(9, "d9", "x", "o9", "y", "caused", 0.5)));

  probe_bypass_writes(*memory_);
  ASSERT_EQ(memory_->write_probe->max_edge_id, 1);
  exec("INSERT INTO chunks (id, text, created_at) VALUES ('d3', 'add index', 7), "
       "('o3', 'faster', 7), ('d5', 'pin version', 8), ('o5', 'stable builds', 8)");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
       "discovered_at) VALUES ('d3', 'o3', 'caused', 0.6, 7, 7)");
  ASSERT_TRUE(
      apply_edge_to_graph(*memory_, edge_row(2, "d3", "add index", "o3", "faster", "caused", 0.6)));
  // The noted id 2 directly follows the mark 1, so the mark moves to 2 and the probe has nothing
  // left to read.
  note_own_edge(*memory_, 2);
  EXPECT_EQ(memory_->write_probe->max_edge_id, 2);
  const uint64_t patches = memory_->graph_patches.load();
  probe_bypass_writes(*memory_);
  EXPECT_EQ(memory_->graph_patches.load(), patches);  // nothing read back

  write_from_other_process(
      "INSERT INTO chunks (id, text, created_at) VALUES ('d4', 'drop cache', 9),"
      " ('o4', 'latency rose', 9);"
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time,"
      " discovered_at) VALUES ('d4', 'o4', 'caused', 0.7, 9, 9);");
  exec("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
       "discovered_at) VALUES ('d5', 'o5', 'caused', 0.8, 8, 8)");
  // The other process took id 3, so this process's edge gets id 4.
  ASSERT_TRUE(apply_edge_to_graph(
      *memory_, edge_row(4, "d5", "pin version", "o5", "stable builds", "caused", 0.8)));
  note_own_edge(*memory_, 4);
  EXPECT_EQ(memory_->write_probe->max_edge_id, 2);  // edge 3 is not ours
  // Reads from the mark 2: it applies edge 3 from the other process, reaches own edge 4, and
  // leaves the mark at 4.
  probe_bypass_writes(*memory_);
  EXPECT_EQ(memory_->write_probe->max_edge_id, 4);
  EXPECT_TRUE(active_edge("d4", "o4"));
  EXPECT_TRUE(active_edge("d5", "o5"));
  EXPECT_EQ(memory_->changes_since_build.load(), 1u);  // the other process's new nodes
}

TEST_F(ProbeTest, NoProbeForInMemoryStoresAndWarningsWhenUnavailable) {
  auto mem_store = store::open_in_memory();
  ASSERT_TRUE(mem_store.ok());
  auto in_memory = std::make_shared<Memory>(*mem_store, "core");
  ::testing::internal::CaptureStderr();
  // An in-memory store has no file another process could write, so no probe is opened and nothing
  // is logged.
  probe_bypass_writes(*in_memory);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(in_memory->write_probe.has_value());
  EXPECT_TRUE(graph_is_built(*in_memory));  // the first graph-backed read builds the graph

  // A pool whose file cannot be opened: a warning on every call, and no probe.
  store::CausalStore broken = store();
  broken.pool = std::make_shared<store::ConnPool>();
  broken.pool->path = dir_.file("missing-dir/causal.db");
  auto unavailable = std::make_shared<Memory>(broken, "mcp-stdio");
  // Two calls show the warning is repeated on every call, not only the first, and no probe is kept
  // after either one.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    probe_bypass_writes(*unavailable);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bypass-write probe unavailable; graph will only refresh on rebuild"),
              std::string::npos)
        << err;
    EXPECT_FALSE(unavailable->write_probe.has_value());
  }
}

}  // namespace
}  // namespace tarnwick::memory

// A fresh file store with a Memory over it, no model settings, and helpers that write chunks,
// causal edges, pattern edges and predictions directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/embed/shared.hpp"
#include "core/memory/memory.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::causal_testing {

struct EdgeSpec {
  std::string from{};
  std::string to{};
  double confidence = 0.9;
  std::string relation = "caused";
  std::optional<std::string> polarity{};
  std::optional<std::string> task_tag{};
  int64_t event_time = 1000;
};

class CausalTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    testing_support::clear_model_env();
    embed::reset_shared_state_for_testing();
    StoreTest::SetUp();
    memory_ = std::make_shared<memory::Memory>(store(), "core");
  }
  void TearDown() override {
    memory_.reset();
    embed::reset_shared_state_for_testing();
  }

  memory::Memory& mem() { return *memory_; }

  void chunk(const std::string& id, const std::string& text) {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT OR REPLACE INTO chunks (id, text, created_at) VALUES (?1, ?2, 0)");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, id).bind(2, text);
    ASSERT_TRUE(stmt->run().ok());
  }

  // Inserts the edge (its chunks must exist) and returns its id.
  int64_t edge(const EdgeSpec& e) {
    auto conn = store::checkout_connection(store());
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, "
        "event_time, discovered_at, task_tag, outcome_polarity) "
        "VALUES (?1, ?2, ?3, ?4, 'test', ?5, ?5, ?6, ?7)");
    EXPECT_TRUE(stmt.ok());
    stmt->bind(1, e.from)
        .bind(2, e.to)
        .bind(3, e.relation)
        .bind(4, e.confidence)
        .bind(5, e.event_time)
        .bind(6, e.task_tag)
        .bind(7, e.polarity);
    auto st = stmt->run();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().to_string());
    return (*conn)->last_insert_rowid();
  }

  // Chunks "d<name>" and "o<name>" with the given texts and one edge between them.
  int64_t decision(const std::string& name, const std::string& decision_text,
                   const std::string& outcome_text, EdgeSpec spec = {}) {
    chunk("d" + name, decision_text);
    chunk("o" + name, outcome_text);
    spec.from = "d" + name;
    spec.to = "o" + name;
    return edge(spec);
  }

  std::shared_ptr<memory::Memory> memory_;
};

}  // namespace tarnwick::causal_testing

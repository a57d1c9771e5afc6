// A store fixture with hand-built chunks, causal edges and facts for the consolidation and drift
// tests: every column the stages read can be set directly.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::consolidate::testing {

// Columns of one causal edge. decision and outcome are texts that edge() turns into chunk ids, so
// equal texts share an endpoint. Tests set the first three members positionally, as in edge({text,
// "done", tag}).
struct EdgeSpec {
  std::string decision;
  std::string outcome = "done";
  std::optional<std::string> tag = std::nullopt;
  int64_t event_time = 1000;
  double confidence = 0.5;
  std::string discovered_by = "llm_inferred";
  int64_t discovered_at = 1000;
  std::optional<int64_t> last_accessed_at = std::nullopt;
  std::optional<std::string> polarity = std::nullopt;  // outcome_polarity column
  std::optional<int64_t> valid_to = std::nullopt;
  std::optional<std::string> influenced_by = std::nullopt;  // JSON text
  std::string relation = "caused";
};

class SeededStore : public store::testing::StoreTest {
 protected:
  // Chunk ids follow the text, so equal texts share a chunk as the store's own writes do.
  std::string chunk(const std::string& text) {
    // The id comes from the standard hash of the text. INSERT OR IGNORE keeps the first row, so a
    // repeated text returns the same id and adds nothing.
    const std::string id = fmt::format("k{}", std::hash<std::string>{}(text));
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    // The clock advances on every call, even when the row is ignored, so new chunks get rising
    // created_at values from 1 up.
    stmt->bind(1, id).bind(2, text).bind(3, ++chunk_clock_);
    EXPECT_TRUE(stmt->run().ok());
    return id;
  }

  // Creates or reuses both endpoint chunks, then inserts the edge and returns its id.
  int64_t edge(const EdgeSpec& e) {
    const std::string from = chunk(e.decision);
    const std::string to = chunk(e.outcome);
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time, "
        "discovered_by, discovered_at, last_accessed_at, outcome_polarity, valid_to, "
        "influenced_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    stmt->bind(1, from).bind(2, to).bind(3, e.relation).bind(4, e.confidence).bind(5, e.tag);
    stmt->bind(6, e.event_time).bind(7, e.discovered_by).bind(8, e.discovered_at);
    stmt->bind(9, e.last_accessed_at).bind(10, e.polarity).bind(11, e.valid_to);
    stmt->bind(12, e.influenced_by);
    auto st = stmt->run();
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    // Read on the connection that ran the insert, since last_insert_rowid belongs to a connection.
    return (*conn)->last_insert_rowid();
  }

  int64_t fact(const std::string& key, const std::string& value, double confidence = 0.5,
               int64_t updated_at = 1000) {
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(
        "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at) "
        "VALUES (?1, ?2, 'agent', 'test', ?3, ?4, ?4)");
    // ?4 is bound once and fills both created_at and updated_at.
    stmt->bind(1, key).bind(2, value).bind(3, confidence).bind(4, updated_at);
    auto st = stmt->run();
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return (*conn)->last_insert_rowid();
  }

  // Returns the first column of the first row as a double; a failed prepare or an empty result is
  // recorded as a test failure.
  double real(const std::string& sql) {
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return stmt->double_at(0);
  }

  // Every row of the tables the cycle writes, as one text, for before/after comparisons.
  std::string dump() {
    std::string out;
    for (const char* sql :
         {"SELECT id, confidence, valid_to, last_accessed_at, bias_flag, superseded_by "
          "FROM causal_edges ORDER BY id",
          "SELECT id, confidence, valid_to FROM agent_facts ORDER BY id",
          "SELECT id, q_value FROM chunks ORDER BY id",
          "SELECT id, from_id, to_id, relation, confidence FROM meta_causal_edges ORDER BY id"}) {
      auto conn = store::checkout_connection(store());
      auto stmt = (*conn)->prepare_uncached(sql);
      for (;;) {
        auto row = stmt->step();
        // Stops at the last row or on the first step error, keeping what was already read.
        if (!row.ok() || !*row) break;
        for (int i = 0; i < stmt->column_count(); ++i) {
          // Each column is written as text and followed by '|', with NULL spelled out. Rows are
          // ordered by id, so equal tables give equal dumps.
          out += stmt->is_null(i) ? std::string("NULL") : std::string(stmt->text_view_at(i));
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }

  // Source of created_at for chunk(); it only grows within one test.
  int64_t chunk_clock_ = 0;
};

}  // namespace tarnwick::consolidate::testing

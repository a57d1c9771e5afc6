// A file store with direct row writers, so tests control texts, ids and the token index exactly.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::recall_testing {

class RecallStoreTest : public store::testing::StoreTest {
 protected:
  // The chunk holding `text`, created (and token-indexed) on first use.
  std::string chunk(const std::string& text) {
    auto it = chunks_.find(text);
    if (it != chunks_.end()) return it->second;
    std::string id = fmt::format("k{}", chunks_.size() + 1);
    auto conn = store::checkout_connection(store());
    EXPECT_TRUE(conn.ok());
    auto ins = (*conn)->prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 0)");
    EXPECT_TRUE(ins.ok());
    (*ins)->bind(1, id).bind(2, text);
    EXPECT_TRUE((*ins)->run().ok());
    EXPECT_TRUE(store::index_chunk(**conn, id, text).ok());
    chunks_.emplace(text, id);
    return id;
  }

  // Inserts a live causal edge; `id` 0 lets the database choose. Returns the id.
  int64_t edge(const std::string& cause, const std::string& effect,
               std::optional<std::string> tag = std::nullopt, double confidence = 0.5,
               int64_t id = 0, int64_t event_time = 1000, const std::string& by = "test") {
    const std::string from = chunk(cause);
    const std::string to = chunk(effect);
    auto conn = store::checkout_connection(store());
    EXPECT_TRUE(conn.ok());
    auto ins = (*conn)->prepare(
        "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, discovered_by, "
        "event_time, discovered_at, task_tag) VALUES (?1, ?2, ?3, 'caused', ?4, ?5, ?6, 1000, ?7)");
    EXPECT_TRUE(ins.ok());
    if (id) {
      (*ins)->bind(1, id);
    } else {
      (*ins)->bind_null(1);
    }
    (*ins)->bind(2, from).bind(3, to).bind(4, confidence).bind(5, by).bind(6, event_time);
    (*ins)->bind(7, tag);
    auto st = (*ins)->run();
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return (*conn)->last_insert_rowid();
  }

  void retire(int64_t id) { exec(fmt::format("UPDATE causal_edges SET valid_to = 5 WHERE id = {}", id)); }

  std::map<std::string, std::string> chunks_;  // text -> chunk id
};

}  // namespace tarnwick::recall_testing

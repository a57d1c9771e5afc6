// A fresh file store in its own temp folder, reopenable, with small SQL helpers for assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/store/sqlite.hpp"

namespace tarnwick::store::testing {

// A temp folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  std::string db_path() const { return dir_.file("causal.db"); }

  // Drops the current handle (closing its connections) and opens the file again.
  void reopen() {
    store_.reset();
    auto opened = open_file(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = std::move(*opened);
  }

  CausalStore& store() { return *store_; }

  // Runs SQL on a pooled connection and returns the first column of the first row.
  int64_t scalar(const std::string& sql) {
    auto conn = checkout_connection(*store_);
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().to_string();
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return stmt->int64_at(0);
  }
  std::optional<std::string> text(const std::string& sql) {
    auto conn = checkout_connection(*store_);
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().to_string();
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    if (stmt->is_null(0)) return std::nullopt;
    return std::string(stmt->text_view_at(0));
  }
  void exec(const std::string& sql) {
    auto conn = checkout_connection(*store_);
    ASSERT_TRUE(conn.ok());
    auto st = (*conn)->exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
  }

  TempDir dir_;
  std::optional<CausalStore> store_;
};

// A causal edge row as the graph reads it, for tests that build graphs or patches by hand.
inline EdgeRow edge_row(int64_t id, std::string from, std::string decision, std::string to,
                        std::string outcome, std::string relation, double confidence,
                        std::optional<std::string> tag = std::nullopt, int64_t event_time = 0) {
  EdgeRow row;
  row.id = id;
  row.from_id = std::move(from);
  row.decision = std::move(decision);
  row.to_id = std::move(to);
  row.outcome = std::move(outcome);
  row.relation = std::move(relation);
  row.confidence = confidence;
  row.task_tag = std::move(tag);
  row.event_time = event_time;
  return row;
}

}  // namespace tarnwick::store::testing

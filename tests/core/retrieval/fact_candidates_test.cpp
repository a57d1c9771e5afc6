// Which token-index postings make a fact a candidate of the fact keyword search: exactly those
// whose chunk id is "fact:" and a decimal id, counted for the 900-candidate cut-off like any other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "core/store/facts.hpp"
#include "core/store/transaction.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

class FactCandidatesTest : public testing::StoreTest {
 protected:
  int64_t fact(const std::string& value) {
    auto id = record_fact(store(), "note", value, 0.5, "user", "test");
    EXPECT_TRUE(id.ok());
    return *id;
  }
  void post(const std::vector<std::string>& chunk_ids) {
    auto conn = checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto tx = Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    auto ins = (*conn)->prepare(
        "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES ('deploy', ?1)");
    ASSERT_TRUE(ins.ok());
    for (const auto& id : chunk_ids) {
      (*ins)->reset();
      (*ins)->bind(1, id);
      ASSERT_TRUE((*ins)->run().ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  std::set<int64_t> found(const std::string& query) {
    auto facts = search_facts_bm25(store(), query, std::nullopt, 50);
    EXPECT_TRUE(facts.ok());
    std::set<int64_t> ids;
    for (const auto& f : *facts) ids.insert(f.id);
    return ids;
  }
};

TEST_F(FactCandidatesTest, OnlyFactIdPostingsNarrowTheCandidates) {
  const int64_t plain = fact("deploy plain");
  const int64_t signed_ref = fact("deploy signed");
  const int64_t unreachable = fact("deploy hidden");
  // Two facts lose their own postings; one stays reachable through another spelling of its id.
  exec(fmt::format("DELETE FROM bm25_index WHERE chunk_id IN ('fact:{}', 'fact:{}')", signed_ref,
                   unreachable));
  post({fmt::format("fact:+{}", signed_ref), fmt::format("FACT:{}", unreachable),
        fmt::format("Fact:{}", unreachable), fmt::format("fact;{}", unreachable),
        fmt::format("facts{}", unreachable), "fact:", "chunk-1"});
  EXPECT_EQ(found("deploy"), (std::set<int64_t>{plain, signed_ref}));

  // Past 900 candidate ids (missing facts count too) every live fact is scored.
  std::vector<std::string> many;
  for (int i = 0; i < 900; ++i) many.push_back(fmt::format("fact:{}", 100000 + i));
  post(many);
  EXPECT_EQ(found("deploy"), (std::set<int64_t>{plain, signed_ref, unreachable}));
}

}  // namespace
}  // namespace tarnwick::store

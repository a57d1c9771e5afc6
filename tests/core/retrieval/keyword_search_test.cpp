/*
 * Checks that keyword_edge_search gives the same edge ids in the same order whether its last
 * argument is true (narrowed) or false (full scan). It stores 400 random decisions with tied
 * confidences and an optional "ops" tag, and invalidates some of them. It then runs each pattern
 * with and without the tag, and repeats the check after a later write.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/retrieval/edge_search.hpp"
#include "core/store/decisions.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::retrieval {
namespace {

// Keeps row order, so EXPECT_EQ compares ordering as well as membership.
std::vector<int64_t> ids(const std::vector<store::EdgeRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The narrowed search must return what the full LIKE scan returns, in the same order: ties in
// confidence are common, patterns carry LIKE wildcards, case differences and non-ASCII text.
TEST(KeywordEdgeSearch, NarrowedSearchEqualsTheScan) {
  auto db = store::open_in_memory();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  const std::vector<std::string> words = {"Redis", "redis", "mutex", "cache_miss", "50%",
                                          "ümlaut", "ÜMLAUT", "deploy",  "a",    "tok5",
                                          "tok55",  "tok512", "ab_c",    "abxc", "日本"};
  // The fixed seed makes the generated phrases, tags and confidences the same on every run.
  std::mt19937 rng(11);
  auto phrase = [&] {
    std::string s;
    // Each phrase has 1 to 4 words, joined by single spaces.
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % words.size()];
    }
    return s;
  };
  std::vector<int64_t> edge_ids;
  for (int i = 0; i < 400; ++i) {
    // Only 0, 0.25, 0.5 or 0.75 are possible, so many edges tie and their tie order is compared.
    const double confidence = 0.25 * static_cast<double>(rng() % 4);  // many ties
    const std::optional<std::string_view> tag =
        rng() % 3 == 0 ? std::optional<std::string_view>("ops") : std::nullopt;
    // Appending the loop index makes every cause text distinct; event times run from 1000 to 1399.
    auto r = store::record_decision_full(*db, phrase() + " " + std::to_string(i), phrase(),
                                         "caused", confidence, tag, "test", 1000 + i,
                                         std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    edge_ids.push_back(r->edge_id);
  }
  // Invalidates indices 0, 7, ..., 399, which is 58 of the 400 edges.
  for (size_t i = 0; i < edge_ids.size(); i += 7) {
    ASSERT_TRUE(store::invalidate_edge(*db, edge_ids[i]).ok());
  }
  const std::vector<std::string> patterns = {
      "redis", "REDIS", "cache_miss", "cache%miss", "50%", "ab_c", "a", "tok5", "tok51",
      "ümlaut", "日本", "deploy mutex", "", "%", "_", "nothing here", "1", "37"};
  for (const std::string& p : patterns) {
    // Each pattern is searched once with no tag and once restricted to "ops".
    for (const auto tag : {std::optional<std::string_view>(), std::optional<std::string_view>("ops")}) {
      SCOPED_TRACE(p + (tag ? " [ops]" : ""));
      auto fast = keyword_edge_search(*db, tag, std::string_view(p), true);
      auto scan = keyword_edge_search(*db, tag, std::string_view(p), false);
      ASSERT_TRUE(fast.ok() && scan.ok());
      EXPECT_EQ(ids(*fast), ids(*scan));
    }
  }
  // Edges written after the first search are found too.
  ASSERT_TRUE(store::record_decision_full(*db, "late redis write", "x", "caused", 1.0, std::nullopt,
                                          "test", 5000, std::nullopt, std::nullopt, std::nullopt)
                  .ok());
  auto fast = keyword_edge_search(*db, std::nullopt, std::string_view("late redis"), true);
  auto scan = keyword_edge_search(*db, std::nullopt, std::string_view("late redis"), false);
  ASSERT_TRUE(fast.ok() && scan.ok());
  EXPECT_EQ(ids(*fast), ids(*scan));
  // No generated phrase contains "late", so only the edge just written should match.
  EXPECT_EQ(fast->size(), 1u);
}

}  // namespace
}  // namespace tarnwick::retrieval

/*
 * Tests EmbeddingCache, a least-recently-used store of vectors keyed by the exact input text. Both
 * lookup and store refresh an entry. Once the cache is at capacity, storing a new key evicts the
 * entry used least recently. The default capacity is 256.
 */
#include "core/embed/cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::embed {
namespace {

TEST(EmbeddingCache, KeepsTheMostRecentlyUsed) {
  // A capacity of 3 makes each eviction easy to follow.
  EmbeddingCache cache(3);
  cache.store("a", {1});
  cache.store("b", {2});
  cache.store("c", {3});
  ASSERT_EQ(cache.lookup("a"), Vector{1});  // a is now the most recent: b goes next
  cache.store("d", {4});
  // b was the least recently used of a, b and c, so storing d evicted it.
  EXPECT_EQ(cache.lookup("b"), std::nullopt);
  EXPECT_EQ(cache.size(), 3u);

  cache.store("c", {30});  // replacing refreshes too: a goes next
  cache.store("e", {5});
  EXPECT_EQ(cache.lookup("a"), std::nullopt);
  EXPECT_EQ(cache.lookup("c"), Vector{30});
  EXPECT_EQ(cache.lookup("d"), Vector{4});
  EXPECT_EQ(cache.lookup("e"), Vector{5});
}

TEST(EmbeddingCache, KeysAreExactBytes) {
  EmbeddingCache cache;
  cache.store("text", {1});
  cache.store(" text", {2});
  // An empty key and an empty vector are stored and found like any other entry.
  cache.store("", {});
  EXPECT_EQ(cache.lookup("text"), Vector{1});
  EXPECT_EQ(cache.lookup(" text"), Vector{2});
  // Lookups compare bytes exactly: there is no case folding or trimming.
  EXPECT_EQ(cache.lookup("Text"), std::nullopt);
  EXPECT_EQ(cache.lookup(""), Vector{});
}

TEST(EmbeddingCache, HoldsTwoHundredFiftySixByDefault) {
  EmbeddingCache cache;
  // The 257th store evicts t0, the oldest entry, and keeps the size at 256.
  for (int i = 0; i < 257; ++i) cache.store("t" + std::to_string(i), {static_cast<float>(i)});
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.lookup("t0"), std::nullopt);
  EXPECT_EQ(cache.lookup("t1"), Vector{1});
}

}  // namespace
}  // namespace tarnwick::embed

// The page cache wrapper must never keep a page that a truncation should have dropped: growing a
// database and rolling back, shrinking it, and growing it again must read back exactly what was
// committed, with small caches so pages are recycled and B-tree pages split and move.
#include "core/store/page_cache.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>

#include "core/store/pool.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::TempDir;

// The first store of the process installs the wrapper. Here that open comes before every test of
// the program, as in the program itself, whose first use of SQLite is opening its store; a test
// that opened a plain SQLite handle first would otherwise leave SQLite's own cache in place.
class FirstStoreOpen : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(open_in_memory().ok()); }
};
[[maybe_unused]] ::testing::Environment* const kFirstStoreOpen =
    ::testing::AddGlobalTestEnvironment(new FirstStoreOpen);

int64_t scalar(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare_uncached(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return stmt->int64_at(0);
}

TEST(PageCache, TruncationsDropEveryPageBeyondTheEnd) {
  // Installed by the first store open, before anything initialized SQLite.
  ASSERT_TRUE(install_page_cache_wrapper());
  TempDir dir;
  auto store = open_file(dir.file("p.db"));
  ASSERT_TRUE(store.ok());
  auto pooled = checkout_connection(*store);
  ASSERT_TRUE(pooled.ok());
  Connection& c = **pooled;
  ASSERT_TRUE(c.exec("PRAGMA cache_size=50;"
                     "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT, pad BLOB);"
                     "CREATE INDEX t_v ON t(v);")
                  .ok());
  // Random keys into an index split pages all over the tree.
  constexpr const char* kInsert =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO t (v, pad) SELECT hex(randomblob(12)), zeroblob(300 + i % 500) FROM n;";
  int64_t expected = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Grow, then roll back: the pages past the old end must be forgotten.
    const int64_t pages = scalar(c, "PRAGMA page_count");
    ASSERT_TRUE(c.exec(std::string("BEGIN IMMEDIATE;") + kInsert).ok());
    EXPECT_GT(scalar(c, "PRAGMA page_count"), pages);
    ASSERT_TRUE(c.exec("ROLLBACK").ok());
    EXPECT_EQ(scalar(c, "PRAGMA page_count"), pages);
    // Grow again with other contents and keep them.
    ASSERT_TRUE(c.exec(std::string("BEGIN IMMEDIATE;") + kInsert + "COMMIT;").ok());
    // Shrink: delete half and compact the file.
    ASSERT_TRUE(c.exec("DELETE FROM t WHERE k % 2 = 0; VACUUM;").ok());
    expected = scalar(c, "SELECT count(*) FROM t");
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM t INDEXED BY t_v WHERE v > ''"), expected);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM t WHERE length(v) = 24"), expected);
  }
  auto check = c.prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(check->step().ok());
  EXPECT_EQ(check->text_view_at(0), "ok");
}

// Drives one cache through random fetches, renames (up to far past the end, as a B-tree split
// does), discards and truncations, and checks after every truncation that no page at or past the
// limit can still be found, and that pages below it are kept.
TEST(PageCache, NoPageAtOrPastALimitSurvivesItsTruncation) {
  ASSERT_TRUE(install_page_cache_wrapper());
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  const sqlite3_pcache_methods2& m = page_cache_wrapper_methods();
  sqlite3_pcache* cache = m.xCreate(1024, 16, 1);
  ASSERT_NE(cache, nullptr);
  m.xCachesize(cache, 100000);  // nothing evicted behind the test's back

  std::mt19937 rng(5);
  std::map<unsigned, sqlite3_pcache_page*> present;  // what the cache must still hold
  unsigned end = 50;                                 // the file's current page count
  m.xTruncate(cache, end + 1);
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    if (op < 60) {
      // Fetch (creating) a page, mostly within the file, sometimes a new one just past it.
      const unsigned key = 1 + rng() % (end + 3);
      sqlite3_pcache_page* page = m.xFetch(cache, key, 2);
      ASSERT_NE(page, nullptr);
      present[key] = page;
      if (key > end) end = key;
      m.xUnpin(cache, page, 0);
    } else if (op < 75 && !present.empty()) {
      // Rename a page: to a free number far past the end and, half the time, back below it.
      auto it = std::next(present.begin(), static_cast<long>(rng() % present.size()));
      const unsigned from = it->first;
      unsigned to = 262145 + static_cast<unsigned>(rng() % 8);
      if (present.count(to)) continue;
      sqlite3_pcache_page* page = m.xFetch(cache, from, 0);
      ASSERT_EQ(page, it->second);
      present.erase(it);
      m.xRekey(cache, page, from, to);
      if (rng() % 2) {
        const unsigned back = 1 + rng() % end;
        if (!present.count(back)) {
          m.xRekey(cache, page, to, back);
          to = back;
        }
      }
      present[to] = page;
      m.xUnpin(cache, page, 0);
    } else if (op < 80 && !present.empty()) {
      auto it = std::next(present.begin(), static_cast<long>(rng() % present.size()));
      sqlite3_pcache_page* page = m.xFetch(cache, it->first, 0);
      ASSERT_EQ(page, it->second);
      m.xUnpin(cache, page, 1);  // discarded
      present.erase(it);
    } else {
      // End of a transaction: truncate at the end of the file, which may have grown, stayed or
      // (a rollback, a vacuum) shrunk.
      if (rng() % 4 == 0) {
        const auto cut = static_cast<unsigned>(rng() % 20);
        end = end > cut ? end - cut : 1;
      }
      // Now and then a reset, which drops everything (SQLite asks for it as a limit of 1, or of 2
      // when it keeps page 1).
      const unsigned resets[] = {0, 1, 2};
      const unsigned limit = rng() % 50 == 0 ? resets[rng() % 3] : end + 1;
      m.xTruncate(cache, limit);
      for (auto it = present.begin(); it != present.end();) {
        sqlite3_pcache_page* found = m.xFetch(cache, it->first, 0);
        if (it->first >= limit) {
          ASSERT_EQ(found, nullptr) << "page " << it->first << " survived truncation to " << limit;
          it = present.erase(it);
        } else {
          ASSERT_EQ(found, it->second) << "page " << it->first << " lost below " << limit;
          m.xUnpin(cache, found, 0);
          ++it;
        }
      }
    }
  }
  m.xDestroy(cache);
}

}  // namespace
}  // namespace tarnwick::store

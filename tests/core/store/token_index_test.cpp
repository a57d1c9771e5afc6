// The bulk postings writer against one row a statement in (token, key) order: same rows, same
// row ids, same schema, whichever way the by-chunk index is maintained.
#include "core/store/token_index.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/patterns/tokenizer.hpp"
#include "core/store/transaction.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using Chunks = std::vector<std::pair<std::string, std::string>>;

// `count` chunks from `first` on, ~12 tokens each (shared words, per-chunk numbers, camelCase).
Chunks make_chunks(int first, int count) {
  static const char* const kWords[] = {"cache", "redis", "deploy", "rollback", "shard",
                                       "retryPolicy", "queue", "worker", "Ünïcode", "数据库"};
  Chunks out;
  for (int i = first; i < first + count; ++i) {
    std::string text = fmt::format("step {} batch{}", i, i % 97);
    for (int w = 0; w < 9; ++w) text += fmt::format(" {}", kWords[(i * 7 + w * 3) % 10]);
    // Keys not in creation order, so key order and insertion order differ.
    out.emplace_back(fmt::format("c{:08x}", static_cast<unsigned>(i) * 2654435761u), text);
  }
  return out;
}

// What the writer must match: every distinct (token, key) pair, one row a statement, in order.
Status reference_index(Connection& conn, const Chunks& chunks) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, text] : chunks) {
    for (auto& token : tokenizer::tokenize(text, true)) pairs.emplace(std::move(token), key);
  }
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached(
                                     "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  for (const auto& [token, key] : pairs) {
    stmt.bind(1, token).bind(2, key);
    TW_TRY(stmt.run());
    stmt.reset();
  }
  return ok_status();
}

std::string dump(Connection& conn) {
  std::string out;
  for (const char* sql :
       {"SELECT rowid || '|' || token || '|' || chunk_id FROM bm25_index ORDER BY rowid",
        "SELECT type || '|' || name || '|' || ifnull(sql, '') FROM sqlite_master "
        "WHERE tbl_name = 'bm25_index' ORDER BY name"}) {
    auto stmt = conn.prepare_uncached(sql);
    EXPECT_TRUE(stmt.ok());
    while (*stmt->step()) out.append(stmt->text_view_at(0)).push_back('\n');
  }
  return out;
}

// Loads `before` row by row, then `load` in one transaction, either in bulk or by the reference.
std::string load(const std::string& path, const Chunks& before, const Chunks& load, bool bulk) {
  auto store = open_file(path);
  EXPECT_TRUE(store.ok());
  auto conn = checkout_connection(*store);
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE(reference_index(**conn, before).ok());
  {
    auto tx = Transaction::begin_immediate(**conn);
    EXPECT_TRUE(tx.ok());
    auto st = bulk ? index_chunks(**conn, load) : reference_index(**conn, load);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_TRUE(tx->commit().ok());
  }
  return dump(**conn);
}

TEST(TokenIndexBulk, WritesTheRowsOneRowAStatementWould) {
  struct Case {
    const char* name;
    Chunks before;
    Chunks load;
  };
  const Chunks some = make_chunks(0, 3000);
  Chunks overlapping = make_chunks(2000, 3000);
  overlapping.push_back(overlapping.front());  // a key given twice
  const std::vector<Case> cases = {
      {"small load", {}, make_chunks(0, 40)},
      {"bulk into an empty index", {}, some},
      {"bulk over stored postings, some already there", some, overlapping},
      {"bulk small next to what is stored", make_chunks(10000, 9000), make_chunks(0, 2000)},
      {"nothing to post", {}, {{"k", "the and of"}}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    EXPECT_EQ(load(dir.file("bulk.db"), c.before, c.load, true),
              load(dir.file("ref.db"), c.before, c.load, false))
        << c.name;
  }
}

TEST(TokenIndexBulk, RollbackKeepsTheByChunkIndex) {
  testing::TempDir dir;
  auto store = open_file(dir.file("s.db"));
  ASSERT_TRUE(store.ok());
  auto conn = checkout_connection(*store);
  ASSERT_TRUE(conn.ok());
  const std::string before = dump(**conn);
  {
    auto tx = Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(index_chunks(**conn, make_chunks(0, 3000)).ok());
    tx->rollback();
  }
  EXPECT_EQ(dump(**conn), before);
  EXPECT_NE(before.find("idx_bm25_chunk"), std::string::npos);
  // The rebuilt index serves lookups by chunk after a committed bulk load.
  {
    auto tx = Transaction::begin_immediate(**conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(index_chunks(**conn, make_chunks(0, 3000)).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto plan = (*conn)->prepare_uncached(
      "EXPLAIN QUERY PLAN SELECT token FROM bm25_index WHERE chunk_id = 'x'");
  ASSERT_TRUE(plan.ok());
  std::string details;
  while (*plan->step()) details += std::string(plan->text_view_at(3)) + "\n";
  EXPECT_NE(details.find("idx_bm25_chunk"), std::string::npos) << details;
}

// One text posted under one key, one row a statement in the order of first use: what
// index_chunk must leave, batched or not.
Status reference_text(Connection& conn, const std::string& key, const std::string& text) {
  std::set<std::string> seen;
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached(
                                     "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  for (auto& token : tokenizer::tokenize(text, true)) {
    if (!seen.insert(token).second) continue;
    stmt.bind(1, token).bind(2, key);
    TW_TRY(stmt.run());
    stmt.reset();
  }
  return ok_status();
}

TEST(TokenIndexText, LongTextsLeaveTheRowsOneRowAStatementWould) {
  // Repeats, stop words, camelCase parts and non-ASCII words (or only ASCII ones), at lengths
  // around the batch.
  const auto text_of = [](int distinct, bool plain = false) {
    std::string text;
    for (int i = 0; i < distinct; ++i) {
      text += fmt::format("w{} the getValue{} {}{} w{} ", i, i % 7, plain ? "Uni" : "Ünï", i % 5,
                          i / 2);
    }
    return text;
  };
  struct Case {
    const char* name;
    int words;
    bool in_transaction;
    bool some_stored;  // part of the text already posted under the same key
    bool plain = false;
    bool alone = false;  // no other postings in the index
  };
  const Case cases[] = {
      {"short", 5, true, false},
      {"about one batch", 40, true, false},
      {"several batches", 400, true, false},
      {"several batches, ASCII only", 400, true, false, true},
      {"several batches, nothing else stored", 400, true, false, true, true},
      {"several batches, some stored", 400, true, true},
      {"several batches, ASCII only, some stored", 400, true, true, true},
      {"outside a transaction", 400, false, true},
      {"outside a transaction, nothing stored", 400, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = text_of(c.words, c.plain);
    std::string dumps[2];
    for (int batched = 0; batched < 2; ++batched) {
      testing::TempDir dir;
      auto store = open_file(dir.file("s.db"));
      ASSERT_TRUE(store.ok());
      auto conn = checkout_connection(*store);
      ASSERT_TRUE(conn.ok());
      if (!c.alone) {
        ASSERT_TRUE(reference_text(**conn, "other", text_of(30)).ok());
      }
      if (c.some_stored) {
        ASSERT_TRUE(reference_text(**conn, "k", text_of(c.words / 3, c.plain)).ok());
      }
      std::optional<Transaction> tx;
      if (c.in_transaction) {
        auto begun = Transaction::begin_immediate(**conn);
        ASSERT_TRUE(begun.ok());
        tx.emplace(std::move(*begun));
      }
      auto st = batched ? index_chunk(**conn, "k", text) : reference_text(**conn, "k", text);
      ASSERT_TRUE(st.ok()) << st.error().to_string();
      if (tx) {
        ASSERT_TRUE(tx->commit().ok());
      }
      dumps[batched] = dump(**conn);
    }
    EXPECT_EQ(dumps[1], dumps[0]);
  }
}

TEST(TokenIndexText, ARefusedPostingFailsTheCall) {
  // A refused token in the middle of a long text, inside a transaction and outside one; a plain
  // text's postings go in one statement, so outside a transaction none of them stays either.
  for (bool in_transaction : {true, false}) {
    SCOPED_TRACE(in_transaction);
    testing::TempDir dir;
    auto store = open_file(dir.file("s.db"));
    ASSERT_TRUE(store.ok());
    auto conn = checkout_connection(*store);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)
                    ->exec("CREATE TRIGGER refuse BEFORE INSERT ON bm25_index WHEN "
                           "NEW.token = 'w100' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    std::string text;
    for (int i = 0; i < 300; ++i) text += fmt::format("w{} ", i);
    std::optional<Transaction> tx;
    if (in_transaction) {
      auto begun = Transaction::begin_immediate(**conn);
      ASSERT_TRUE(begun.ok());
      tx.emplace(std::move(*begun));
    }
    auto st = index_chunk(**conn, "k", text);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("refused"), std::string::npos);
    tx.reset();  // rolled back
    auto count = (*conn)->prepare_uncached("SELECT count(*) FROM bm25_index");
    ASSERT_TRUE(count.ok());
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->int64_at(0), 0);
  }
}

}  // namespace
}  // namespace tarnwick::store

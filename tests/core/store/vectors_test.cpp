/*
 * Checks the embedding layer in two parts: the blob codec and cosine similarity as pure functions,
 * then the store calls against a database seeded by the fixture. A vector travels as a headerless
 * blob that decode_vector turns back into floats. upsert_edge_embedding writes one row per edge.
 * The collect_* readers turn rows from a prepared statement into typed records, and row_get_blob
 * reports column type and index errors by message.
 */
#include "core/store/vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/util/clock.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::store {
namespace {

using testing::StoreTest;

TEST(VectorBlob, LittleEndianBinary32WithoutHeader) {
  const std::vector<float> v = {1.0f, -2.5f, 0.0f};
  auto blob = encode_vector(v);
  // Each float takes four bytes, so three floats make 12.
  ASSERT_EQ(blob.size(), 12u);
  // The least significant byte comes first, so each float's top byte sits at offsets 3 and 7.
  EXPECT_EQ(blob[0], 0x00);  // 1.0f = 0x3F800000
  EXPECT_EQ(blob[3], 0x3F);
  EXPECT_EQ(blob[7], 0xC0);  // -2.5f = 0xC0200000
  auto back = decode_vector(blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);

  auto empty = decode_vector(encode_vector({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Seven is not a multiple of 4, so decoding is refused, and the message reports the length.
  std::vector<uint8_t> seven(7, 0);
  auto bad = decode_vector(seven);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "embedding blob length 7 is not a multiple of 4");
}

TEST(Cosine, Rules) {
  using V = std::vector<float>;
  struct Case {
    const char* name;
    V a, b;
    double want;
  };
  // Every degenerate case yields 0.0: empty input, unequal lengths, or a zero vector on either
  // side. In the scaled case, {3,3} is three times {1,1}, so only direction counts.
  const Case cases[] = {
      {"identical", {1, 2, 3}, {1, 2, 3}, 1.0},
      {"opposite", {1, -2}, {-1, 2}, -1.0},
      {"orthogonal", {1, 0}, {0, 1}, 0.0},
      {"empty query", {}, {}, 0.0},
      {"dimension mismatch", {1, 2}, {1, 2, 3}, 0.0},
      {"zero stored", {1, 2}, {0, 0}, 0.0},
      {"zero both", {0, 0}, {0, 0}, 0.0},
      {"scaled", {1, 1}, {3, 3}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(cosine_similarity(c.a, c.b), c.want, 1e-12);
  }
}

// Seeds one causal edge from the 'use redis' chunk to the 'fast' chunk; the tests refer to it as
// edge id 1.
class VectorsStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec(
        "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'use redis', 1), "
        "('o1', 'fast', 1)");
    exec(
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
        "VALUES ('d1', 'o1', 'caused', 5, 6)");
  }
};

// The second upsert changes the model, the clock and the dimension, yet still leaves a single row.
// That row holds the later values: created_at 200 and a 12-byte vector for three floats.
TEST_F(VectorsStoreTest, EdgeUpsertReplacesOneRow) {
  clock::ScopedFakeClock fake(100);
  ASSERT_TRUE(upsert_edge_embedding(store(), 1, "m1", std::vector<float>{1, 2}).ok());
  fake.set(200);
  ASSERT_TRUE(upsert_edge_embedding(store(), 1, "m2", std::vector<float>{3, 4, 5}).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM edge_embeddings"), 1);
  EXPECT_EQ(text("SELECT model FROM edge_embeddings"), "m2");
  EXPECT_EQ(scalar("SELECT created_at FROM edge_embeddings"), 200);
  EXPECT_EQ(scalar("SELECT length(vector) FROM edge_embeddings"), 12);

  // An edge that does not exist is refused by its foreign key.
  EXPECT_FALSE(upsert_edge_embedding(store(), 99, "m", std::vector<float>{1}).ok());
}

TEST_F(VectorsStoreTest, RowReaders) {
  exec(
      "INSERT INTO chunk_embeddings (chunk_id, model, vector, created_at) VALUES "
      "('d1', 'm', x'0000803F', 1)");
  auto conn = checkout_connection(store());
  ASSERT_TRUE(conn.ok());
  {
    auto stmt = (*conn)->prepare(
        "SELECT ce.id, cf.text, ct.text FROM causal_edges ce JOIN chunks cf ON cf.id = "
        "ce.from_id JOIN chunks ct ON ct.id = ce.to_id");
    ASSERT_TRUE(stmt.ok());
    auto rows = collect_edge_text_rows(**stmt);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].decision, "use redis");
    EXPECT_EQ((*rows)[0].outcome, "fast");
  }
  {
    auto stmt = (*conn)->prepare(
        "SELECT ce.id, cf.text, ct.text FROM causal_edges ce JOIN chunks cf ON cf.id = "
        "ce.from_id JOIN chunks ct ON ct.id = ce.to_id");
    auto rows = collect_edge_embed_texts(**stmt);
    ASSERT_TRUE(rows.ok());
    // The embedding text joins the decision and the outcome with one space.
    EXPECT_EQ((*rows)[0].text, "use redis fast");
  }
  {
    auto stmt = (*conn)->prepare("SELECT chunk_id, vector FROM chunk_embeddings");
    auto rows = collect_chunk_vectors(**stmt);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*decode_vector((*rows)[0].vector), std::vector<float>{1.0f});
  }
  // A text where a vector belongs fails the whole listing.
  ASSERT_TRUE((*conn)
                  ->exec("INSERT INTO chunk_embeddings (chunk_id, model, vector, created_at) "
                         "VALUES ('o1', 'm', 'text', 1)")
                  .ok());
  // The order puts the valid 'd1' row before the text row, and the whole collect still fails.
  auto stmt = (*conn)->prepare("SELECT chunk_id, vector FROM chunk_embeddings ORDER BY chunk_id");
  auto rows = collect_chunk_vectors(**stmt);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message().find("Invalid column type Text"), std::string::npos);

  // The statement has two columns, a NULL and an integer, so all three reads fail: two by column
  // type, and index 2 by range.
  auto one = (*conn)->prepare("SELECT NULL, 1");
  ASSERT_TRUE((*one)->step().ok());
  EXPECT_NE(row_get_blob(**one, 0).error().message().find("Invalid column type Null"),
            std::string::npos);
  EXPECT_NE(row_get_blob(**one, 1).error().message().find("Invalid column type Integer"),
            std::string::npos);
  EXPECT_NE(row_get_blob(**one, 2).error().message().find("Invalid column index"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::store

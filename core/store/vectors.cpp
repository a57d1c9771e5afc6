/*
 * Converts embedding vectors to and from the little-endian float blob kept in the database, scores
 * pairs of vectors by cosine, writes one edge's vector through the vector cache, and reads typed
 * rows from statements the caller prepared. encode_vector and decode_vector are exact inverses, so
 * a blob stored by upsert_edge_embedding decodes back to the same floats. collect_chunk_vectors
 * leaves vectors encoded, for decode_vector to unpack later.
 */
#include "core/store/vectors.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/store/vector_cache.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {

// Both the memcpy path and the bit_cast path rely on a float being exactly one 4-byte IEEE
// binary32 value; without that, blobs would not match the stored format.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::vector<uint8_t> encode_vector(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  // On a little-endian host the in-memory floats already have the stored layout, so one copy does
  // it; the empty check avoids a memcpy from a span that may have no data pointer.
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (size_t i = 0; i < values.size(); ++i) {
      uint32_t bits = std::bit_cast<uint32_t>(values[i]);
      // Byte k takes bits 8k to 8k+7, least significant first: 1.0f, bits 0x3F800000, becomes 00
      // 00 80 3F.
      for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(bits >> (8 * k));
    }
  }
  return out;
}

Result<std::vector<float>> decode_vector(std::span<const uint8_t> blob) {
  // A 10-byte blob is rejected rather than cut down to two floats; an empty blob decodes to an
  // empty vector.
  if (blob.size() % 4 != 0) {
    return Error(ErrorCode::kParse,
                 fmt::format("embedding blob length {} is not a multiple of 4", blob.size()));
  }
  std::vector<float> out(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!blob.empty()) std::memcpy(out.data(), blob.data(), blob.size());
  } else {
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(blob[i * 4 + k]) << (8 * k);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  // Sums are kept in double so rounding stays small over long vectors.
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  // A zero vector has no direction, so 0.0 is returned instead of a NaN from dividing by zero. For
  // a=(1,0) and b=(1,1): dot=1, na=1, nb=2, giving 1/√2 ≈ 0.707.
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(nb) * std::sqrt(na));
}

Status upsert_edge_embedding(const CausalStore& store, int64_t edge_id, std::string_view model,
                             std::span<const float> vector) {
  // On a conflict the model, vector and time are all replaced, so each edge keeps one row whatever
  // model produced it.
  static constexpr std::string_view kSql =
      "INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(edge_id) DO UPDATE SET model = excluded.model, vector = excluded.vector, "
      "created_at = excluded.created_at";
  // The blob and the timestamp are made once, outside the callback, which reads them by reference.
  const std::vector<uint8_t> blob = encode_vector(vector);
  const int64_t now = clock::now_unix();
  // The vector cache writes through its own connection so that its copy stays in step.
  return VectorCache::of(store)->write_edge_vector(
      store, edge_id, vector, [&](Connection& conn) -> Status {
        TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kSql));
        stmt->bind(1, edge_id).bind(2, model).bind_blob(3, blob.data(), blob.size()).bind(4, now);
        return stmt->run();
      });
}

Result<std::vector<uint8_t>> row_get_blob(const Statement& row, int index) {
  if (index < 0 || index >= row.column_count()) {
    return Error(ErrorCode::kDatabase, fmt::format("Invalid column index: {}", index));
  }
  const int type = row.column_type(index);
  if (type != SQLITE_BLOB) {
    // Borrow the checked reads' error text, which names the actual type and the column.
    return type == SQLITE_TEXT ? row.get_int64(index).error() : row.get_text(index).error();
  }
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(row.get(), index));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(row.get(), index));
  return std::vector<uint8_t>(p, p + n);
}

Result<std::vector<EdgeTextRow>> collect_edge_text_rows(Statement& stmt) {
  std::vector<EdgeTextRow> out;
  for (;;) {
    // A false step means the rows are exhausted; a step error returns at once.
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    EdgeTextRow r;
    TW_ASSIGN_OR_RETURN(r.id, stmt.get_int64(0));
    TW_ASSIGN_OR_RETURN(r.decision, stmt.get_text(1));
    TW_ASSIGN_OR_RETURN(r.outcome, stmt.get_text(2));
    out.push_back(std::move(r));
  }
}

Result<std::vector<ChunkVectorRow>> collect_chunk_vectors(Statement& stmt) {
  std::vector<ChunkVectorRow> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    ChunkVectorRow r;
    TW_ASSIGN_OR_RETURN(r.chunk_id, stmt.get_text(0));
    // The blob is returned still encoded; decode_vector unpacks it.
    TW_ASSIGN_OR_RETURN(r.vector, row_get_blob(stmt, 1));
    out.push_back(std::move(r));
  }
}

Result<std::vector<EmbedTextRow>> collect_edge_embed_texts(Statement& stmt) {
  std::vector<EmbedTextRow> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    EmbedTextRow r;
    TW_ASSIGN_OR_RETURN(r.id, stmt.get_int64(0));
    TW_ASSIGN_OR_RETURN(std::string first, stmt.get_text(1));
    TW_ASSIGN_OR_RETURN(std::string second, stmt.get_text(2));
    // Columns "a" and "b" give the text "a b".
    r.text = fmt::format("{} {}", first, second);
    out.push_back(std::move(r));
  }
}

}  // namespace tarnwick::store

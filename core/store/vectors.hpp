// Embedding vectors: the blob format shared by every vector table, the cosine of every semantic
// search, the edge-vector write and the row readers that pull texts and vectors out of the store.
// Functions taking a CausalStore check out their own connection and are safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// (edge id, decision text, outcome text).
struct EdgeTextRow {
  int64_t id = 0;
  std::string decision;
  std::string outcome;
};

// A chunk's vector, still encoded.
struct ChunkVectorRow {
  std::string chunk_id;
  std::vector<uint8_t> vector;
};

// An id with its embedding text: the two text columns joined by one blank.
struct EmbedTextRow {
  int64_t id = 0;
  std::string text;
};

// Little-endian binary32 elements back to back; no header.
std::vector<uint8_t> encode_vector(std::span<const float> values);
// Fails with "embedding blob length {} is not a multiple of 4".
[[nodiscard]] Result<std::vector<float>> decode_vector(std::span<const uint8_t> blob);
// Cosine in 64-bit accumulation; 0.0 for an empty `a`, unequal lengths or a zero vector.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// Writes (or replaces) the vector of one causal edge, stamped with the current time.
[[nodiscard]] Status upsert_edge_embedding(const CausalStore& store, int64_t edge_id,
                                           std::string_view model, std::span<const float> vector);

// Row readers over a statement the caller prepared and bound: the first row that cannot be read
// ends the reading and its error is returned, dropping what was gathered.
[[nodiscard]] Result<std::vector<EdgeTextRow>> collect_edge_text_rows(Statement& stmt);
[[nodiscard]] Result<std::vector<ChunkVectorRow>> collect_chunk_vectors(Statement& stmt);
[[nodiscard]] Result<std::vector<EmbedTextRow>> collect_edge_embed_texts(Statement& stmt);

// A blob column as raw bytes; any other storage class is an invalid-column-type error.
[[nodiscard]] Result<std::vector<uint8_t>> row_get_blob(const Statement& row, int index);

}  // namespace tarnwick::store

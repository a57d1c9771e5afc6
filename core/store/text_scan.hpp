// Fast "contains" filters over chunk texts for queries that match them with LIKE '%…%', which no
// index serves. Each store keeps an in-memory copy of every chunk text with ASCII letters folded
// to lower case (the only folding LIKE does), laid out back to back so that one memmem pass over
// the copy finds the chunks holding a literal. The copy follows the table by rowid: chunks are
// only ever inserted, their texts never rewritten, so new rows are those above the last rowid
// seen; a last row whose id or text differs from the copy (rows removed, replaced or renumbered)
// reloads it.
//
// The filter is a superset: callers keep the LIKE test itself on the rows it selects, so the
// rows that match are exactly those a full scan would find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// The longest run of ordinary ASCII characters in a LIKE pattern (no '%', '_' or byte of a
// non-ASCII character between them), folded to lower case; the pattern is read up to its first
// NUL, as LIKE reads it. Every text the pattern matches contains the run once both are folded:
// an ASCII pattern character only ever matches an ASCII byte equal to it up to case, whereas a
// non-ASCII one may match differently encoded bytes. Empty when there is no such character.
std::string like_literal_ascii(std::string_view pattern);

// ASCII letters to lower case; every other byte as it is.
std::string fold_ascii(std::string_view text);

struct ChunkMatches {
  std::vector<int64_t> rowids;     // ascending
  std::vector<uint64_t> id_hashes;  // chunk_id_hash of each of those chunks' ids
  size_t chunk_count = 0;           // chunks in the copy
};

// The hash of a chunk id that ChunkMatches::id_hashes holds.
uint64_t chunk_id_hash(std::string_view id);

// Rowids of the chunks whose folded text contains `folded_literal` (non-empty), brought up to
// date with what `conn` reads first. Run it inside the read transaction of the query that uses
// the rowids, so the copy covers that query's snapshot (it may hold newer rows too).
[[nodiscard]] Result<ChunkMatches> chunks_containing(const CausalStore& store, Connection& conn,
                                                     std::string_view folded_literal);

// As chunks_containing, but absent until the copy has been read once (by the prewarm or an
// earlier query), for a caller that would rather scan than wait for that first read.
[[nodiscard]] Result<std::optional<ChunkMatches>> chunks_containing_if_read(
    const CausalStore& store, Connection& conn, std::string_view folded_literal);

// Reads the store's chunk texts into the copy now instead of on the first query that needs it.
[[nodiscard]] Status warm_chunk_texts(const CausalStore& store);

}  // namespace tarnwick::store

// Fast "contains" filters over chunk texts for queries that match them with LIKE '%…%', which no
// index serves. Each store keeps an in-memory copy of every chunk text with ASCII letters folded
// to lower case (the only folding LIKE does), laid out back to back so that one memmem pass over
// the copy finds the chunks holding a literal. The copy follows the table by rowid: chunks are
// only ever inserted, their texts never rewritten, so new rows are those above the last rowid
// seen; a last row whose id or text differs from the copy (rows removed, replaced or renumbered)
// reloads it.
//
// The filter is a superset: callers keep the LIKE test itself on the rows it selects, so the
// rows that match are exactly those a full scan would find. Patterns longer than SQLite's LIKE
// accepts are matched here instead, by LIKE's own rules.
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

// Whether SQLite's LIKE (no ESCAPE clause) would match `text` against `pattern`: '%' any run of
// characters, '_' one character, ASCII letters in either case, every other character as
// SQLite's own UTF-8 reader decodes it, both texts read up to their first NUL. For patterns
// longer than LIKE accepts, which SQLite refuses instead of matching.
bool like_matches(std::string_view text, std::string_view pattern);

// A LIKE pattern decoded once, for testing many texts against it by like_matches' rules.
class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  std::vector<uint32_t> chars_;  // as LIKE reads them: decoded, ASCII letters folded
  size_t min_chars_ = 0;         // characters other than '%'
};

// Whether `conn` runs LIKE with this pattern (SQLite refuses a pattern of more bytes than its
// LIKE pattern limit, 50,000 by default).
bool like_accepts(Connection& conn, std::string_view pattern);

// A pattern LIKE accepts that matches every text `pattern` matches (and perhaps more): the
// pattern itself when accepted, else the start of what LIKE reads of it, cut at a character
// boundary and closed with '%'.
std::string like_pattern_within(Connection& conn, std::string_view pattern);

// Exactly the chunks whose text like_matches `pattern` (blob values never, as with LIKE here),
// rowids ascending; chunk_count is left 0. The copy narrows the texts read when `use_copy` and
// the pattern holds an ASCII literal; else every chunk text is read. Run it inside the read
// transaction of the query that uses the rowids.
[[nodiscard]] Result<ChunkMatches> chunks_matching_like(const CausalStore& store, Connection& conn,
                                                        std::string_view pattern, bool use_copy);

// Reads the store's chunk texts into the copy now instead of on the first query that needs it.
[[nodiscard]] Status warm_chunk_texts(const CausalStore& store);

}  // namespace tarnwick::store

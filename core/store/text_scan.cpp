#include "core/store/text_scan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/errors.hpp"
#include "core/store/transaction.hpp"
#include "core/util/fnv.hpp"

namespace tarnwick::store {

namespace {

// The first occurrence of `needle` (non-empty) in [s, s + len), as memmem finds it. With SSE2,
// sixteen starting places at a time are tested for the needle's first and last bytes, and only
// those passing both are compared in full; the tail is left to memmem.
const char* find_bytes(const char* s, size_t len, std::string_view needle) {
  const size_t n = needle.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    for (; i + n - 1 + 16 <= len; i += 16) {
      const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + n - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(first, at_first), _mm_cmpeq_epi8(last, at_last))));
      while (mask != 0) {
        const auto bit = static_cast<size_t>(__builtin_ctz(mask));
        if (std::memcmp(s + i + bit + 1, needle.data() + 1, n - 2) == 0) return s + i + bit;
        mask &= mask - 1;
      }
    }
  }
#endif
  if (i >= len) return nullptr;
  return static_cast<const char*>(::memmem(s + i, len - i, needle.data(), n));
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

uint64_t hash_row(std::string_view id, std::string_view folded_text) {
  return util::fnv1a64_update(util::fnv1a64_update(util::fnv1a64(id), "\x1f"), folded_text);
}

// One store's chunk texts. Slots are in ascending rowid order; slot i's text is
// folded[end[i - 1] .. end[i]).
struct ChunkTextCopy {
  std::mutex mu;
  std::atomic<bool> read_once{false};  // set after the first complete read
  // Everything below is guarded by mu.
  bool built = false;
  std::string folded;
  std::vector<size_t> end;
  std::vector<int64_t> rowid;
  std::vector<uint64_t> row_hash;  // of the id and folded text, to notice a reused rowid
  std::vector<uint64_t> id_hash;   // chunk_id_hash of the id

  void clear() {
    built = false;
    folded.clear();
    end.clear();
    rowid.clear();
    row_hash.clear();
    id_hash.clear();
  }

  void append(int64_t row, std::string_view id, std::string_view text) {
    const size_t at = folded.size();
    folded.append(text);
    for (size_t i = at; i < folded.size(); ++i) folded[i] = fold(folded[i]);
    end.push_back(folded.size());
    rowid.push_back(row);
    row_hash.push_back(hash_row(id, std::string_view(folded).substr(at)));
    id_hash.push_back(chunk_id_hash(id));
  }

  // The slot holding `row`, if any.
  std::optional<size_t> slot_of(int64_t row) const {
    auto it = std::lower_bound(rowid.begin(), rowid.end(), row);
    if (it == rowid.end() || *it != row) return std::nullopt;
    return static_cast<size_t>(it - rowid.begin());
  }
};

std::shared_ptr<ChunkTextCopy> copy_for(const CausalStore& store) {
  return store.pool->companion<ChunkTextCopy>([] { return std::make_shared<ChunkTextCopy>(); });
}

// Appends every chunk above `after` in rowid order.
Status read_rows_after(Connection& conn, ChunkTextCopy& copy, int64_t after) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT rowid, id, text FROM chunks WHERE rowid > ?1 "
                                              "ORDER BY rowid"));
  stmt->bind(1, after);
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    // Read as LIKE reads them: whatever the stored type, as text.
    const int64_t rowid = stmt->int64_at(0);
    const std::string id(stmt->text_view_at(1));
    copy.append(rowid, id, stmt->text_view_at(2));
  }
}

Status rebuild(Connection& conn, ChunkTextCopy& copy) {
  copy.clear();
  TW_ASSIGN_OR_RETURN(auto count, conn.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(text "
                                               "AS BLOB))), 0) FROM chunks"));
  TW_ASSIGN_OR_RETURN(bool row, count->step());
  if (row) {
    copy.end.reserve(static_cast<size_t>(std::max<int64_t>(0, count->int64_at(0))));
    copy.rowid.reserve(copy.end.capacity());
    copy.row_hash.reserve(copy.end.capacity());
    copy.id_hash.reserve(copy.end.capacity());
    copy.folded.reserve(static_cast<size_t>(std::max<int64_t>(0, count->int64_at(1))));
  }
  count->reset();
  if (auto read = read_rows_after(conn, copy, INT64_MIN); !read.ok()) {
    copy.clear();
    return read;
  }
  copy.built = true;
  copy.read_once.store(true);
  return ok_status();
}

struct TailRow {
  int64_t rowid = 0;
  uint64_t row_hash = 0;
};

uint64_t hash_current(Statement& stmt, int id_col) {
  const std::string id(stmt.text_view_at(id_col));
  return hash_row(id, fold_ascii(stmt.text_view_at(id_col + 1)));
}

Result<std::optional<TailRow>> last_row(Connection& conn) {
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare("SELECT rowid, id, text FROM chunks ORDER BY rowid DESC LIMIT 1"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return std::optional<TailRow>();
  const int64_t rowid = stmt->int64_at(0);
  return std::optional<TailRow>(TailRow{rowid, hash_current(*stmt, 1)});
}

Result<std::optional<uint64_t>> row_hash_at(Connection& conn, int64_t rowid) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id, text FROM chunks WHERE rowid = ?1"));
  stmt->bind(1, rowid);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return std::optional<uint64_t>();
  return std::optional<uint64_t>(hash_current(*stmt, 0));
}

// Brings the copy up to what `conn` reads. A copy ahead of that snapshot is kept: its extra rows
// only add candidates that the caller's own LIKE test turns away.
Status catch_up(Connection& conn, ChunkTextCopy& copy, const TailRow& tail) {
  if (!copy.built) return rebuild(conn, copy);
  if (copy.rowid.empty() || tail.rowid <= copy.rowid.back()) {
    auto slot = copy.slot_of(tail.rowid);
    // The newest row this snapshot sees must be in the copy as it is (a replaced last row takes
    // its rowid again).
    if (!slot || copy.row_hash[*slot] != tail.row_hash) return rebuild(conn, copy);
    return ok_status();
  }
  // New rows above the copy: append them, unless the copy's own last row has changed meanwhile
  // (removed, and its rowid given to a new row).
  TW_ASSIGN_OR_RETURN(auto last, row_hash_at(conn, copy.rowid.back()));
  if (!last || *last != copy.row_hash.back()) return rebuild(conn, copy);
  if (auto read = read_rows_after(conn, copy, copy.rowid.back()); !read.ok()) {
    copy.clear();
    return read;
  }
  return ok_status();
}

// The lead-byte table of SQLite's UTF-8 reader: the payload bits of bytes 0xC0 to 0xFF.
constexpr uint8_t kUtf8Trans1[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
    0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// The character of `s` at byte `i` as LIKE sees it, and `i` moved past it: decoded as SQLite's
// UTF-8 reader decodes (a malformed sequence gives U+FFFD, a stray continuation byte stands for
// itself) and ASCII letters folded to lower case.
uint32_t next_like_char(std::string_view s, size_t& i) {
  uint32_t c = static_cast<unsigned char>(s[i++]);
  if (c >= 0xc0) {
    c = kUtf8Trans1[c - 0xc0];
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) {
      c = (c << 6) + (0x3f & static_cast<unsigned char>(s[i++]));
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  } else if (c >= 'A' && c <= 'Z') {
    c = c - 'A' + 'a';
  }
  return c;
}

std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

bool blobs_never_match() {
  static const bool never = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  return never;
}

}  // namespace

uint64_t chunk_id_hash(std::string_view id) { return util::fnv1a64(id); }

LikePattern::LikePattern(std::string_view pattern) {
  pattern = up_to_nul(pattern);
  chars_.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size();) {
    chars_.push_back(next_like_char(pattern, i));
    if (chars_.back() != '%') ++min_chars_;
  }
}

bool LikePattern::matches(std::string_view text) const {
  const std::vector<uint32_t>& p = chars_;
  const std::string_view t = up_to_nul(text);
  // Every pattern character but '%' takes one text character, which is at least one byte.
  if (t.size() < min_chars_) return false;
  // Only the latest '%' needs revisiting: each retry moves the text position on by one
  // character, so the walk is bounded by the product of the two lengths. Text positions are
  // byte offsets of character starts.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t ti = 0;
  size_t pi = 0;
  size_t star = kNone;
  size_t resume = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      resume = ti;
      continue;
    }
    size_t next = ti;
    const uint32_t c = next_like_char(t, next);
    if (pi < p.size() && (p[pi] == '_' || p[pi] == c)) {
      ++pi;
      ti = next;
    } else if (star != kNone) {
      pi = star + 1;
      next_like_char(t, resume);
      ti = resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

bool like_matches(std::string_view text, std::string_view pattern) {
  return LikePattern(pattern).matches(text);
}

bool like_accepts(Connection& conn, std::string_view pattern) {
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return pattern.size() <= static_cast<size_t>(std::max(limit, 0));
}

std::string like_pattern_within(Connection& conn, std::string_view pattern) {
  if (like_accepts(conn, pattern)) return std::string(pattern);
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  std::string_view read = pattern.substr(0, pattern.find('\0'));
  if (limit < 1) return std::string();  // a limit this low refuses every pattern anyway
  size_t cut = std::min(read.size(), static_cast<size_t>(limit) - 1);
  // A continuation byte belongs to the character before it.
  while (cut > 0 && cut < read.size() && (static_cast<unsigned char>(read[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  return std::string(read.substr(0, cut)) + "%";
}

Result<ChunkMatches> chunks_matching_like(const CausalStore& store, Connection& conn,
                                          std::string_view pattern, bool use_copy) {
  std::optional<ChunkMatches> narrowed;
  const std::string literal = like_literal_ascii(pattern);
  if (use_copy && !literal.empty()) {
    TW_ASSIGN_OR_RETURN(auto found, chunks_containing(store, conn, literal));
    narrowed = std::move(found);
  }
  ChunkMatches out;
  if (narrowed && narrowed->rowids.empty()) return out;
  // Decoded once: a pattern past LIKE's limit is tens of thousands of characters.
  const LikePattern like(pattern);
  std::string listed;
  if (narrowed) listed = fmt::format("[{}]", fmt::join(narrowed->rowids, ","));
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare(narrowed ? "SELECT c.rowid, c.id, c.text FROM json_each(?1) j"
                                         " CROSS JOIN chunks c ON c.rowid = j.value"
                                         " ORDER BY c.rowid"
                                       : "SELECT rowid, id, text FROM chunks ORDER BY rowid"));
  if (narrowed) stmt->bind(1, listed);
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return query_failed(row.error());
    if (!*row) break;
    if (stmt->column_type(2) == SQLITE_NULL) continue;
    if (stmt->column_type(2) == SQLITE_BLOB && blobs_never_match()) continue;
    if (!like.matches(stmt->text_view_at(2))) continue;
    out.rowids.push_back(stmt->int64_at(0));
    out.id_hashes.push_back(chunk_id_hash(stmt->text_view_at(1)));
  }
  stmt->reset();
  return out;
}

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

std::string like_literal_ascii(std::string_view pattern) {
  pattern = pattern.substr(0, pattern.find('\0'));
  std::string_view best;
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    const bool literal = i < pattern.size() && static_cast<unsigned char>(pattern[i]) < 0x80 &&
                         pattern[i] != '%' && pattern[i] != '_';
    if (literal) continue;
    if (i - start > best.size()) best = pattern.substr(start, i - start);
    start = i + 1;
  }
  return fold_ascii(best);
}

Result<ChunkMatches> chunks_containing(const CausalStore& store, Connection& conn,
                                       std::string_view folded_literal) {
  if (folded_literal.empty()) {
    return Error(ErrorCode::kInvalidArgument, "an empty literal matches every chunk");
  }
  TW_ASSIGN_OR_RETURN(auto tail, last_row(conn));
  ChunkMatches out;
  if (!tail) return out;  // no chunk in this snapshot

  const auto copy = copy_for(store);
  std::lock_guard lock(copy->mu);
  TW_TRY(catch_up(conn, *copy, *tail));
  out.chunk_count = copy->rowid.size();

  // One pass over the whole copy; a hit that runs past its slot's end belongs to no chunk, and
  // neither does any later hit starting in that slot, so the search goes on at the next slot.
  const char* base = copy->folded.data();
  const size_t total = copy->folded.size();
  const size_t n = folded_literal.size();
  size_t pos = 0;
  size_t slot = 0;
  while (pos + n <= total) {
    const char* hit = find_bytes(base + pos, total - pos, folded_literal);
    if (hit == nullptr) break;
    const auto at = static_cast<size_t>(hit - base);
    slot = static_cast<size_t>(
        std::upper_bound(copy->end.begin() + static_cast<ptrdiff_t>(slot), copy->end.end(), at) -
        copy->end.begin());
    if (at + n <= copy->end[slot]) {
      out.rowids.push_back(copy->rowid[slot]);
      out.id_hashes.push_back(copy->id_hash[slot]);
    }
    pos = copy->end[slot];
  }
  return out;
}

Result<std::optional<ChunkMatches>> chunks_containing_if_read(const CausalStore& store,
                                                              Connection& conn,
                                                              std::string_view folded_literal) {
  if (!copy_for(store)->read_once.load()) return std::optional<ChunkMatches>();
  TW_ASSIGN_OR_RETURN(auto matches, chunks_containing(store, conn, folded_literal));
  return std::optional<ChunkMatches>(std::move(matches));
}

Status warm_chunk_texts(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  TW_ASSIGN_OR_RETURN(auto tail, last_row(*conn));
  if (!tail) return ok_status();
  const auto copy = copy_for(store);
  std::lock_guard lock(copy->mu);
  return catch_up(*conn, *copy, *tail);
}

}  // namespace tarnwick::store

#include "core/store/chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/hippocampus/sparse_code.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/token_index.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::store {

namespace {

constexpr size_t kNearDuplicateMinChars = 20;
constexpr int kInsertAttempts = 4;

// Two codes within 2 bits differ in at most 2 hex digits, so they agree on at least one of three
// blocks of their 32-digit form; each block has an index. Codes stored in any other form are few
// and listed through their own partial index (named, as the planner cannot match its condition).
// The blocks are listed one after another (UNION ALL): a UNION builds and drops a temporary table
// on every lookup, which costs more than the lookups themselves. A chunk found through several
// blocks is still reported once, in the order a UNION gives (see report_near_duplicates).
constexpr std::string_view kNearDuplicateSql =
    "SELECT id, sparse_code FROM chunks WHERE sparse_code IS NOT NULL AND length(text) >= 20"
    " AND substr(sparse_code, 1, 11) = ?1"
    " UNION ALL SELECT id, sparse_code FROM chunks WHERE sparse_code IS NOT NULL"
    " AND length(text) >= 20 AND substr(sparse_code, 12, 11) = ?2"
    " UNION ALL SELECT id, sparse_code FROM chunks WHERE sparse_code IS NOT NULL"
    " AND length(text) >= 20 AND substr(sparse_code, 23, 10) = ?3"
    " UNION ALL SELECT id, sparse_code FROM chunks INDEXED BY idx_chunks_code_odd"
    " WHERE sparse_code IS NOT NULL AND length(text) >= 20"
    " AND (length(sparse_code) <> 32 OR sparse_code GLOB '*[^0-9a-f]*')";

// One value of a listed row as SQLite orders it: by storage class (NULL, numbers, text, blob),
// then text and blobs byte by byte, a prefix first.
struct Listed {
  int type = SQLITE_NULL;
  std::string bytes;
};

int storage_rank(int type) {
  switch (type) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 1;
    case SQLITE_TEXT:
      return 2;
    default:
      return 3;
  }
}

Listed listed_value(const Statement& stmt, int i) {
  Listed v;
  v.type = stmt.column_type(i);
  if (v.type == SQLITE_BLOB) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), i));
    v.bytes.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), i)));
  } else if (v.type != SQLITE_NULL) {
    // Both columns have text affinity: a number stored there becomes text.
    v.bytes = std::string(stmt.text_view_at(i));
  }
  return v;
}

bool operator<(const Listed& a, const Listed& b) {
  const int ra = storage_rank(a.type);
  const int rb = storage_rank(b.type);
  if (ra != rb) return ra < rb;
  return a.bytes < b.bytes;
}

bool operator==(const Listed& a, const Listed& b) {
  return storage_rank(a.type) == storage_rank(b.type) && a.bytes == b.bytes;
}

struct ListedRow {
  Listed id;
  Listed code;
  // What reading the row as two texts gives: a row of another type fails as it would have.
  Status read = ok_status();
};

Status report_near_duplicates(Connection& conn, const hippocampus::SparseCode& code,
                              const std::string& code_text) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kNearDuplicateSql));
  stmt->bind(1, std::string_view(code_text).substr(0, 11))
      .bind(2, std::string_view(code_text).substr(11, 11))
      .bind(3, std::string_view(code_text).substr(22, 10));
  std::vector<ListedRow> rows;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    ListedRow r{listed_value(*stmt, 0), listed_value(*stmt, 1), ok_status()};
    if (auto id = stmt->get_text(0); !id.ok()) {
      r.read = id.error();
    } else if (auto stored = stmt->get_text(1); !stored.ok()) {
      r.read = stored.error();
    }
    rows.push_back(std::move(r));
  }
  // A UNION reads every block first and hands its distinct rows back in (id, code) order.
  std::sort(rows.begin(), rows.end(), [](const ListedRow& a, const ListedRow& b) {
    if (!(a.id == b.id)) return a.id < b.id;
    return a.code < b.code;
  });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const ListedRow& a, const ListedRow& b) {
                           return a.id == b.id && a.code == b.code;
                         }),
             rows.end());
  for (const ListedRow& r : rows) {
    if (!r.read.ok()) return r.read;
    auto other = hippocampus::parse_sparse_code(r.code.bytes);
    if (!other || !hippocampus::is_near_duplicate(*other, code)) continue;
    std::fprintf(stderr,
                 "chunk reuse: near-duplicate of %s (hamming \u2264 2) \u2014 exact text differs, "
                 "keeping separate node\n",
                 r.id.bytes.c_str());
  }
  return ok_status();
}

std::string_view kind_letter(std::string_view hint) {
  if (hint.empty()) return "c";
  size_t end = 0;
  unicode::decode_next(hint, end);
  return hint.substr(0, end);
}

}  // namespace

Result<std::string> get_or_insert_chunk(Connection& conn, std::string_view text,
                                        int64_t created_at, std::string_view id_hint) {
  {
    TW_ASSIGN_OR_RETURN(auto reuse,
                        conn.prepare("SELECT id FROM chunks WHERE text = ?1 "
                                     "ORDER BY created_at ASC LIMIT 1"));
    reuse->bind(1, text);
    TW_ASSIGN_OR_RETURN(bool found, reuse->step());
    if (found) {
      TW_ASSIGN_OR_RETURN(std::string id, reuse->get_text(0));
      TW_TRY(index_chunk(conn, id, text));
      return id;
    }
  }

  auto code = hippocampus::sparse_code(text);
  std::string code_text = hippocampus::sparse_code_text(code);
  if (unicode::char_count(text) >= kNearDuplicateMinChars) {
    TW_TRY(report_near_duplicates(conn, code, code_text));
  }

  std::string_view letter = kind_letter(id_hint);
  TW_ASSIGN_OR_RETURN(auto insert, conn.prepare("INSERT INTO chunks (id, text, created_at, "
                                                "sparse_code) VALUES (?1, ?2, ?3, ?4)"));
  for (int attempt = 0; attempt < kInsertAttempts; ++attempt) {
    std::string id = fmt::format("{}{}{}", letter, created_at, CHUNK_ID_SEQ.fetch_add(1));
    insert->bind(1, id).bind(2, text).bind(3, created_at).bind(4, code_text);
    Status inserted = insert->run();
    insert->reset();
    if (inserted.ok()) {
      TW_TRY(index_chunk(conn, id, text));
      return id;
    }
    if (inserted.error().message().find("UNIQUE") == std::string::npos) return inserted.error();
  }
  return Error(ErrorCode::kAlreadyExists, std::string(kChunkIdCollision));
}

}  // namespace tarnwick::store

#include "core/store/token_index.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::store {

namespace {

// The distinct tokens as a JSON array, in the order of first use; nullopt when a token holds a
// byte that JSON would have to escape (a quote, a backslash, a control character) or that is not
// ASCII. SQLite's JSON reader passes every other byte through as it is.
std::optional<std::string> plain_json_array(const std::vector<std::string_view>& tokens) {
  std::string out = "[";
  for (std::string_view token : tokens) {
    for (unsigned char c : token) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return std::nullopt;
    }
    if (out.size() > 1) out += ',';
    out += '"';
    out += token;
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

Status index_chunk(Connection& conn, std::string_view key, std::string_view text) {
  auto tokens = tokenizer::tokenize(text, true);
  if (tokens.empty()) return ok_status();
  // A repeated token would only be ignored; each is written once, in the order of first use.
  std::vector<std::string_view> distinct;
  distinct.reserve(tokens.size());
  {
    std::unordered_set<std::string_view> written;
    written.reserve(tokens.size());
    for (const auto& token : tokens) {
      if (written.insert(token).second) distinct.push_back(token);
    }
  }
  // One statement posts them all, row after row in array order, as one statement per token
  // would; it spares each posting a statement's start, its cursors and its bindings.
  if (distinct.size() > 1) {
    if (auto array = plain_json_array(distinct)) {
      TW_ASSIGN_OR_RETURN(auto all,
                          conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) "
                                       "SELECT value, ?2 FROM json_each(?1)"));
      all->bind(1, *array).bind(2, key);
      return all->run();
    }
  }
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  for (std::string_view token : distinct) {
    stmt->bind(1, token).bind(2, key);
    TW_TRY(stmt->run());
    stmt->reset();
  }
  return ok_status();
}

namespace {

// Below this many new postings the by-chunk index is kept up to date row by row.
constexpr size_t kBulkPostings = 20000;

// A bulk load inside a transaction drops the by-chunk index of the postings and returns the
// statement that builds it again: postings written in token order land at random places of that
// index, and one sorted build costs far less than as many scattered inserts. The drop and the
// build share the caller's transaction, so a failure or rollback restores the index as it was.
// Nothing is dropped outside a transaction, for a small load, or when the load is small next to
// the postings already stored.
Result<std::optional<std::string>> defer_chunk_index(Connection& conn, size_t incoming) {
  if (conn.autocommit() || incoming < kBulkPostings) return std::optional<std::string>();
  TW_ASSIGN_OR_RETURN(auto stored, conn.prepare("SELECT max(rowid) FROM bm25_index"));
  TW_ASSIGN_OR_RETURN(bool row, stored->step());
  const int64_t existing = row && !stored->is_null(0) ? stored->int64_at(0) : 0;
  stored->reset();
  if (static_cast<uint64_t>(existing) > 4 * static_cast<uint64_t>(incoming)) {
    return std::optional<std::string>();
  }
  TW_ASSIGN_OR_RETURN(
      auto ddl, conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND "
                             "name = 'idx_bm25_chunk' AND tbl_name = 'bm25_index'"));
  TW_ASSIGN_OR_RETURN(row, ddl->step());
  if (!row || ddl->is_null(0)) return std::optional<std::string>();
  std::string sql(ddl->text_view_at(0));
  ddl->reset();
  TW_TRY(conn.exec("DROP INDEX idx_bm25_chunk"));
  return std::optional<std::string>(std::move(sql));
}

constexpr size_t kRowsPerStatement = 128;

std::string insert_postings_sql(size_t rows) {
  std::string sql = "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?, ?)";
  for (size_t i = 1; i < rows; ++i) sql += ", (?, ?)";
  return sql;
}

}  // namespace

Status index_chunks(Connection& conn,
                    const std::vector<std::pair<std::string, std::string>>& chunks) {
  // Tokens and keys become their ranks in byte order, so the postings sort as integers: the
  // order is the one (token, key) string pairs would sort in, at a fraction of the cost.
  std::vector<uint32_t> key_order(chunks.size());
  for (uint32_t i = 0; i < key_order.size(); ++i) key_order[i] = i;
  std::sort(key_order.begin(), key_order.end(),
            [&](uint32_t a, uint32_t b) { return chunks[a].first < chunks[b].first; });
  std::vector<uint32_t> key_rank(chunks.size());
  for (uint32_t r = 0; r < key_order.size(); ++r) key_rank[key_order[r]] = r;

  std::unordered_map<std::string, uint32_t> token_ids;
  std::vector<const std::string*> tokens;  // by id
  std::vector<uint64_t> postings;          // token id << 32 | key rank, then token rank << 32 | ...
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    for (auto& token : tokenizer::tokenize(chunks[i].second, true)) {
      auto [it, added] = token_ids.try_emplace(std::move(token), static_cast<uint32_t>(tokens.size()));
      if (added) tokens.push_back(&it->first);
      postings.push_back(uint64_t{it->second} << 32 | key_rank[i]);
    }
  }
  if (postings.empty()) return ok_status();
  std::vector<uint32_t> token_order(tokens.size());
  for (uint32_t i = 0; i < token_order.size(); ++i) token_order[i] = i;
  std::sort(token_order.begin(), token_order.end(),
            [&](uint32_t a, uint32_t b) { return *tokens[a] < *tokens[b]; });
  std::vector<uint32_t> token_rank(tokens.size());
  for (uint32_t r = 0; r < token_order.size(); ++r) token_rank[token_order[r]] = r;
  for (auto& p : postings) p = uint64_t{token_rank[p >> 32]} << 32 | (p & 0xFFFFFFFFu);
  std::sort(postings.begin(), postings.end());
  postings.erase(std::unique(postings.begin(), postings.end()), postings.end());

  TW_ASSIGN_OR_RETURN(auto rebuild, defer_chunk_index(conn, postings.size()));
  // Many rows a statement: one step writes a batch, in order, so row ids are as one row a
  // statement would give them. The texts are bound in place (tokens and keys outlive the step;
  // reset clears the bindings), which spares a copy of every value.
  auto write = [&](Statement& stmt, size_t from, size_t count) -> Status {
    auto bind = [&](int param, const std::string& text) {
      const int rc = sqlite3_bind_text64(stmt.get(), param, text.data(), text.size(),
                                         SQLITE_STATIC, SQLITE_UTF8);
      return rc == SQLITE_OK ? ok_status() : db_error(conn.handle(), rc);
    };
    for (size_t i = 0; i < count; ++i) {
      const uint64_t p = postings[from + i];
      const int param = static_cast<int>(2 * i + 1);
      TW_TRY(bind(param, *tokens[token_order[p >> 32]]));
      TW_TRY(bind(param + 1, chunks[key_order[p & 0xFFFFFFFFu]].first));
    }
    TW_TRY(stmt.run());
    stmt.reset();
    return ok_status();
  };
  const size_t whole = postings.size() / kRowsPerStatement * kRowsPerStatement;
  if (whole > 0) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(insert_postings_sql(kRowsPerStatement)));
    for (size_t i = 0; i < whole; i += kRowsPerStatement) TW_TRY(write(*stmt, i, kRowsPerStatement));
  }
  if (whole < postings.size()) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached(insert_postings_sql(postings.size() - whole)));
    TW_TRY(write(stmt, whole, postings.size() - whole));
  }
  if (rebuild) TW_TRY(conn.exec(*rebuild));
  return ok_status();
}

}  // namespace tarnwick::store

#include "core/store/token_index.hpp"

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::store {

Status index_chunk(Connection& conn, std::string_view key, std::string_view text) {
  auto tokens = tokenizer::tokenize(text, true);
  if (tokens.empty()) return ok_status();
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  for (const auto& token : tokens) {
    stmt->bind(1, token).bind(2, key);
    TW_TRY(stmt->run());
    stmt->reset();
  }
  return ok_status();
}

}  // namespace tarnwick::store

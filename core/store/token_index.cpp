#include "core/store/token_index.hpp"

#include <algorithm>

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

Status index_chunks(Connection& conn,
                    const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::vector<std::pair<std::string, const std::string*>> postings;
  for (const auto& [key, text] : chunks) {
    for (auto& token : tokenizer::tokenize(text, true)) postings.emplace_back(std::move(token), &key);
  }
  std::sort(postings.begin(), postings.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return *a.second < *b.second;
  });
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  for (size_t i = 0; i < postings.size(); ++i) {
    if (i > 0 && postings[i].first == postings[i - 1].first &&
        *postings[i].second == *postings[i - 1].second) {
      continue;
    }
    stmt->bind(1, postings[i].first).bind(2, *postings[i].second);
    TW_TRY(stmt->run());
    stmt->reset();
  }
  return ok_status();
}

}  // namespace tarnwick::store

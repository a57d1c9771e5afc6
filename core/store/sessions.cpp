/*
 * Writes, reads and stamps rows of session_logs. Every call checks out its own pooled connection,
 * prepares one statement through that connection's cache and either runs it or steps it to the
 * end.
 */
#include "core/store/sessions.hpp"

#include "core/store/edges.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {

Status insert_session_turn(const CausalStore& store, std::string_view id, int64_t session_id,
                           int64_t turn_index, std::string_view speaker, std::string_view text,
                           int64_t event_time, const std::optional<std::vector<float>>& embedding) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("INSERT OR IGNORE INTO session_logs (id, session_id, turn_index, speaker, "
                    "text, event_time, task_tag, embedding) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  // Parameter numbers follow the column list of the INSERT above; changing one means changing
  // both.
  stmt->bind(1, id).bind(2, session_id).bind(3, turn_index).bind(4, speaker).bind(5, text);
  // This insert always leaves task_tag NULL.
  stmt->bind(6, event_time).bind_null(7);
  if (embedding) {
    // The encoded blob is bound with SQLITE_TRANSIENT, so SQLite copies it and the local vector
    // may die right after the bind.
    const std::vector<uint8_t> blob = encode_vector(*embedding);
    stmt->bind_blob(8, blob.data(), blob.size());
  } else {
    stmt->bind_null(8);
  }
  return stmt->run();
}

Result<std::vector<std::pair<std::string, std::string>>> session_transcript(
    const CausalStore& store, int64_t session_id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare("SELECT speaker, text FROM session_logs "
                                               "WHERE session_id = ?1 ORDER BY turn_index ASC"));
  stmt->bind(1, session_id);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    // next_text_pair_row yields an empty optional once the rows run out. An unknown session
    // therefore returns an empty transcript rather than an error.
    TW_ASSIGN_OR_RETURN(auto pair, next_text_pair_row(*stmt));
    if (!pair) return out;
    out.push_back(std::move(*pair));
  }
}

Status mark_session_distilled(const CausalStore& store, int64_t session_id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  // The time is read once, so every turn of the session gets the same stamp. A session with no
  // rows updates nothing and still succeeds.
  const int64_t now = clock::now_unix();
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn->prepare("UPDATE session_logs SET distilled_at = ?1 WHERE session_id = ?2"));
  stmt->bind(1, now).bind(2, session_id);
  return stmt->run();
}

}  // namespace tarnwick::store

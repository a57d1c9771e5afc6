/*
 * Decides whether a logged session recurs on the topic of an earlier one and distils it with the
 * memory extractor. RecurrenceReferences holds an ordered map from session number to a turn-0
 * embedding and its precomputed squared norm. load fills the map once, add grows it, and
 * best_match scans it in ascending order comparing cosines. distill_if_recurring distils a session
 * alone when it has no embedding. On a match it joins both transcripts, extracts and records the
 * items, and marks both sessions distilled.
 */
#include "core/distill/recurrence.hpp"

#include <sqlite3.h>

#include <cmath>
#include <utility>

#include "core/distill/extract_items.hpp"
#include "core/distill/record.hpp"
#include "core/store/sessions.hpp"
#include "core/store/vectors.hpp"

namespace tarnwick::distill {
namespace {

// GROUP BY yields one row per session, and ORDER BY with LIMIT keeps the lowest session numbers,
// which matches the order trim() keeps.
constexpr const char* kReferenceSql =
    "SELECT session_id, embedding FROM session_logs "
    "WHERE embedding IS NOT NULL AND turn_index = 0 "
    "GROUP BY session_id ORDER BY session_id LIMIT ?1";

double squared_norm(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

// The cosine with b's squared norm already known; the same sums, in the same order, as
// session_similarity.
float similarity_with(std::span<const float> a, double a_norm2, std::span<const float> b,
                      double b_norm2) {
  if (a.size() != b.size()) return 0.0f;
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  }
  // The zero-norm check comes after the dot loop, and session_similarity delegates here, so both
  // give bit-identical results.
  if (a_norm2 == 0 || b_norm2 == 0) return 0.0f;
  // Example: a = (1, 0), b = (1, 1) gives dot 1, norms² 1 and 2, and 1 / (√2 · 1) ≈ 0.707, above
  // the default threshold of 0.6.
  return static_cast<float>(dot / (std::sqrt(b_norm2) * std::sqrt(a_norm2)));
}

Result<std::vector<Turn>> transcript(const store::CausalStore& store, int64_t session_id) {
  return store::session_transcript(store, session_id);
}

Result<std::vector<extractor::RawItem>> extract_and_record(const RecurrenceRequest& request,
                                                           const std::vector<Turn>& turns) {
  // No recent memories are passed. If recording fails, items stored before the failing one stay
  // stored.
  TW_ASSIGN_OR_RETURN(auto items, extract_items(request.llm, request.date, turns, {}));
  TW_TRY(record_items(request.store, items));
  return items;
}

}  // namespace

float session_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  return similarity_with(a, squared_norm(a), b, squared_norm(b));
}

RecurrenceReferences::Ref RecurrenceReferences::make_ref(std::vector<float> vector) {
  Ref ref;
  // The norm is taken before the move, because the moved-from vector would be empty.
  ref.norm2 = squared_norm(vector);
  ref.vector = std::move(vector);
  return ref;
}

Result<RecurrenceReferences> RecurrenceReferences::load(const store::CausalStore& store) {
  RecurrenceReferences out;
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kReferenceSql));
  // That is 10001 rows: one spare, so a session that finds itself among them still has
  // kMaxReferences others.
  stmt->bind(1, static_cast<int64_t>(kMaxReferences + 1));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    const int64_t session_id = stmt->int64_at(0);
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt->get(), 1));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 1));
    auto vector = store::decode_vector(std::span<const uint8_t>(bytes, size));
    Ref ref;
    if (vector.ok()) {
      ref = make_ref(std::move(*vector));
    } else {
      // An undecodable blob still takes a slot: it counts toward the cap and the scan limit, and
      // add() will not replace it, but it never matches.
      ref.usable = false;
    }
    out.refs_.emplace(session_id, std::move(ref));
  }
  return out;
}

void RecurrenceReferences::add(int64_t session_id, std::vector<float> embedding) {
  // A known session keeps its stored vector, even one marked unusable.
  if (refs_.count(session_id) > 0) return;
  refs_.emplace(session_id, make_ref(std::move(embedding)));
  trim();
}

// Erasing from the end of the ordered map drops the highest session numbers first, keeping the
// lowest kMaxReferences + 1.
void RecurrenceReferences::trim() {
  while (refs_.size() > kMaxReferences + 1) refs_.erase(std::prev(refs_.end()));
}

std::optional<RecurrenceReferences::Match> RecurrenceReferences::best_match(
    int64_t self, std::span<const float> vector, float threshold) const {
  const double norm2 = squared_norm(vector);
  std::optional<Match> best;
  size_t seen = 0;
  for (const auto& [session_id, ref] : refs_) {
    if (session_id == self) continue;
    // Unusable references count toward the limit too. With at most kMaxReferences + 1 entries,
    // this stops early only when self is not among them.
    if (seen++ == kMaxReferences) break;
    if (!ref.usable) continue;
    const float sim = similarity_with(vector, norm2, ref.vector, ref.norm2);
    // Written as a negation so that a NaN similarity or threshold fails the test.
    if (!(sim >= threshold)) continue;
    // With >=, a tie goes to the later, higher-numbered session.
    if (!best || sim >= best->similarity) best = Match{session_id, sim};
  }
  return best;
}

Result<RecurrenceOutcome> distill_if_recurring(const RecurrenceRequest& request) {
  RecurrenceOutcome outcome;
  outcome.session_id = request.session_id;
  // Without an embedding the session is distilled alone; recurred is true but no match or
  // similarity is set.
  if (!request.embedding) {
    TW_ASSIGN_OR_RETURN(auto turns, transcript(request.store, request.session_id));
    TW_ASSIGN_OR_RETURN(outcome.items, extract_and_record(request, turns));
    TW_TRY(store::mark_session_distilled(request.store, request.session_id));
    outcome.recurred = true;
    return outcome;
  }

  // own keeps freshly loaded references alive while references points into it.
  std::optional<RecurrenceReferences> own;
  const RecurrenceReferences* references = request.references;
  if (references == nullptr) {
    TW_ASSIGN_OR_RETURN(own, RecurrenceReferences::load(request.store));
    references = &*own;
  }
  const auto match = references->best_match(request.session_id, *request.embedding,
                                            request.threshold);
  // No match returns recurred false with no items, and nothing is stored or marked.
  if (!match) return outcome;

  TW_ASSIGN_OR_RETURN(auto turns, transcript(request.store, match->session_id));
  TW_ASSIGN_OR_RETURN(auto own_turns, transcript(request.store, request.session_id));
  // The matched session's turns come first, then this session's, so the extractor reads them in
  // that order.
  turns.insert(turns.end(), std::make_move_iterator(own_turns.begin()),
               std::make_move_iterator(own_turns.end()));
  TW_ASSIGN_OR_RETURN(outcome.items, extract_and_record(request, turns));
  // Marking happens only after recording. If marking this session fails, the matched one stays
  // unmarked, but the items stay stored.
  TW_TRY(store::mark_session_distilled(request.store, request.session_id));
  TW_TRY(store::mark_session_distilled(request.store, match->session_id));
  outcome.matched_session = match->session_id;
  outcome.similarity = match->similarity;
  outcome.recurred = true;
  return outcome;
}

}  // namespace tarnwick::distill

/*
 * Stores one distilled item and lets it retire older edges it replaces. The item's text, prefixed
 * with its date, is first looked up among distilled chunks; a match returns at once as a
 * duplicate. Otherwise the item is written either as one chunk with a self edge or as a decision
 * chunk and an outcome chunk joined by an edge. Every chunk id is drawn from the process-wide
 * CHUNK_ID_SEQ counter. If the item names a target, live edges from other chunks that are no later
 * than the item and share enough tokens with the target are retired, pointing at the new edge, and
 * each retirement gets a dated marker chunk.
 */
#include "core/store/distilled.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/extractor/take_chars.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/cues.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/token_index.hpp"
#include "core/store/utils.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::store {

namespace {

// Matches the four attempts named in kChunkIdCollision.
constexpr int kInsertAttempts = 4;
constexpr size_t kMarkerChars = 200;
constexpr double kLessonConfidence = 0.7;
constexpr double kOtherConfidence = 0.6;
constexpr double kCausalConfidence = 0.7;
// Minimum overlap_coefficient between target and candidate tokens for a replacement.
constexpr double kMinOverlap = 0.5;
// Candidate tokens found in the target set, counted with repeats, must reach this.
constexpr size_t kMinSharedTokens = 2;

// Inserts a chunk whose id is `prefix` + "{time}:{seq}", taking a fresh sequence value for each
// attempt; then posts its tokens. Returns the id.
Result<std::string> insert_distill_chunk_row(Connection& conn, std::string_view prefix,
                                             std::string_view text, int64_t time) {
  // Prepared once and rebound for each attempt; the reset after each run makes that rebinding
  // possible.
  TW_ASSIGN_OR_RETURN(auto insert, conn.prepare("INSERT INTO chunks (id, text, created_at, "
                                                "sparse_code) VALUES (?1, ?2, ?3, ?4)"));
  for (int attempt = 0; attempt < kInsertAttempts; ++attempt) {
    // For example, prefix "distill:o", time 1000 and sequence value 42 give "distill:o1000:42". A
    // clash takes a new sequence value, not a new time.
    std::string id = fmt::format("{}{}:{}", prefix, time, CHUNK_ID_SEQ.fetch_add(1));
    insert->bind(1, id).bind(2, text).bind(3, time).bind_null(4);
    Status inserted = insert->run();
    insert->reset();
    if (inserted.ok()) {
      // Token postings are written only once the chunk row exists.
      TW_TRY(index_chunk(conn, id, text));
      return id;
    }
    // Only a UNIQUE violation is retried; any other failure returns at once.
    if (inserted.error().message().find("UNIQUE") == std::string::npos) return inserted.error();
  }
  return Error(ErrorCode::kAlreadyExists, std::string(kChunkIdCollision));
}

// True for the empty string as well, so erase_if also drops empty tokens.
bool digits_only(const std::string& token) {
  return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Candidate {
  int64_t id = 0;
  std::string decision;
};

// Live edges whose decision chunk is not the new item's and whose event time is not after the
// item's. Each candidate carries its decision chunk's text, and a failing row is wrapped by
// query_failed.
Result<std::vector<Candidate>> read_candidates(Connection& conn, const std::string& from_chunk,
                                               int64_t event_time) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT ce.id, cf.text FROM causal_edges ce "
                                              "JOIN chunks cf ON cf.id = ce.from_id "
                                              "WHERE ce.valid_to IS NULL AND cf.id != ?1 "
                                              "AND ce.event_time <= ?2"));
  stmt->bind(1, from_chunk).bind(2, event_time);
  std::vector<Candidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return query_failed(row.error());
    if (!*row) return out;
    auto id = stmt->get_int64(0);
    if (!id.ok()) return query_failed(id.error());
    auto text = stmt->get_text(1);
    if (!text.ok()) return query_failed(text.error());
    out.push_back(Candidate{*id, std::move(*text)});
  }
}

// Whether an older decision text is replaced by the target: cheap tests first.
bool replaced_by(const std::string& decision, const std::vector<std::string>& target_tokens,
                 const std::unordered_set<std::string>& target_set,
                 const std::set<std::string>& new_dates) {
  // An older decision that itself carries a supersession cue is never replaced.
  if (has_supersession_cue(decision)) return false;
  // When the new text has dates, a candidate sharing any of them is kept; without new dates this
  // test is skipped.
  if (!new_dates.empty() && !disjoint_string_sets(extract_dates(decision), new_dates)) {
    return false;
  }
  const std::vector<std::string> tokens = tokenizer::tokenize(decision, false);
  if (tokens.empty()) return false;
  // Digits-only tokens were removed from the target set, so a candidate's numeric tokens never
  // count as shared.
  const size_t shared = static_cast<size_t>(std::count_if(
      tokens.begin(), tokens.end(), [&](const std::string& t) { return target_set.count(t) > 0; }));
  if (shared < kMinSharedTokens) return false;
  return overlap_coefficient(target_tokens, tokens) >= kMinOverlap;
}

}  // namespace

Result<std::pair<std::string, int64_t>> insert_distilled_chunk(Connection& conn,
                                                               std::string_view text, int64_t time,
                                                               int64_t discovered_at,
                                                               double confidence) {
  // The edge insert runs after the chunk's token postings, so last_insert_rowid below gives the
  // edge row, not a posting.
  TW_ASSIGN_OR_RETURN(std::string id, insert_distill_chunk_row(conn, "distill:", text, time));
  TW_ASSIGN_OR_RETURN(auto edge, conn.prepare("INSERT INTO causal_edges\n(from_id, to_id, "
                                              "relation, confidence, discovered_by, event_time, "
                                              "discovered_at, task_tag) VALUES (?1, ?1, 'caused', "
                                              "?2, 'distill', ?3, ?4, ?5)"));
  edge->bind(1, id).bind(2, confidence).bind(3, time).bind(4, discovered_at).bind_null(5);
  TW_TRY(edge->run());
  return std::make_pair(std::move(id), conn.last_insert_rowid());
}

// Lookup and every write share one connection checked out for this call.
Result<DistilledWrite> record_distilled(const CausalStore& store, const extractor::RawItem& item) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  const int64_t now = clock::now_unix();
  const std::string date_text = item.date ? *item.date : format_ymd(now);
  // A date that does not parse sets the event time to now, while the given date text still heads
  // the stored text.
  const int64_t event_time = parse_ymd(date_text).value_or(now);
  const std::string dated = fmt::format("[{}] {}", date_text, unicode::trim(item.text));

  DistilledWrite out;
  {
    // LIKE matches 'distill:%' in any ASCII case, and the prefix covers the 'distill:d' and
    // 'distill:o' ids too. A duplicate has no edge_id and retires nothing.
    TW_ASSIGN_OR_RETURN(auto dup, conn->prepare("SELECT id FROM chunks WHERE id LIKE 'distill:%' "
                                                "AND text = ?1 LIMIT 1"));
    dup->bind(1, dated);
    TW_ASSIGN_OR_RETURN(bool found, dup->step());
    if (found) {
      TW_ASSIGN_OR_RETURN(out.chunk_id, dup->get_text(0));
      out.duplicate = true;
      return out;
    }
  }

  std::string from_chunk;
  // A causal item stores its undated decision (or "unknown action") and its dated text separately.
  // The dated outcome chunk becomes chunk_id, and the relation defaults to 'caused'.
  if (item.kind == extractor::ItemKind::kCausal) {
    const std::string decision = item.decision ? *item.decision : std::string("unknown action");
    const std::string_view relation = extractor::causal_relation_text(
        item.causal_relation.value_or(extractor::CausalRelation::kCaused));
    TW_ASSIGN_OR_RETURN(from_chunk,
                        insert_distill_chunk_row(*conn, "distill:d", decision, event_time));
    TW_ASSIGN_OR_RETURN(out.chunk_id,
                        insert_distill_chunk_row(*conn, "distill:o", dated, event_time));
    TW_ASSIGN_OR_RETURN(auto edge,
                        conn->prepare("INSERT INTO causal_edges (from_id, to_id, relation, "
                                      "confidence, discovered_by, event_time, discovered_at, "
                                      "task_tag) VALUES (?1, ?2, ?3, ?4, 'distill', ?5, ?6, ?7)"));
    edge->bind(1, from_chunk).bind(2, out.chunk_id).bind(3, relation).bind(4, kCausalConfidence);
    edge->bind(5, event_time).bind(6, now).bind_null(7);
    TW_TRY(edge->run());
    out.edge_id = conn->last_insert_rowid();
  } else {
    // Lessons get 0.7; every other non-causal kind gets 0.6.
    const double confidence =
        item.kind == extractor::ItemKind::kLesson ? kLessonConfidence : kOtherConfidence;
    TW_ASSIGN_OR_RETURN(auto written,
                        insert_distilled_chunk(*conn, dated, event_time, now, confidence));
    out.chunk_id = written.first;
    out.edge_id = written.second;
    // Set to the item's own chunk so that the self edge just written is left out of the
    // candidates.
    from_chunk = written.first;
  }

  std::optional<std::string> target;
  // An explicit supersedes text takes precedence over a cue found in the item's text.
  if (item.supersedes) {
    target = *item.supersedes;
  } else if (has_supersession_cue(item.text)) {
    target = item.text;
  }
  if (!target) return out;

  std::vector<std::string> target_tokens = tokenizer::tokenize(*target, false);
  std::erase_if(target_tokens, digits_only);
  // With fewer than two meaningful tokens no candidate could reach kMinSharedTokens, so the scan
  // is skipped.
  if (target_tokens.size() < 2) return out;
  const std::unordered_set<std::string> target_set(target_tokens.begin(), target_tokens.end());
  const std::set<std::string> new_dates = extract_dates(dated);

  TW_ASSIGN_OR_RETURN(auto candidates, read_candidates(*conn, from_chunk, event_time));
  std::vector<Candidate> passing;
  for (auto& c : candidates) {
    if (replaced_by(c.decision, target_tokens, target_set, new_dates)) {
      passing.push_back(std::move(c));
    }
  }

  // Points into passing, which is not changed after this point, so the pointers stay valid.
  std::vector<const Candidate*> retired;
  {
    TW_ASSIGN_OR_RETURN(auto retire,
                        conn->prepare("UPDATE causal_edges SET valid_to = ?1, superseded_by = ?2 "
                                      "WHERE id = ?3 AND valid_to IS NULL"));
    for (const Candidate& c : passing) {
      // Every path reaching here has set edge_id, so dereferencing it is sound.
      retire->bind(1, now).bind(2, *out.edge_id).bind(3, c.id);
      Status done = retire->run();
      retire->reset();
      // The result is checked only after the reset, so a failed run still leaves the statement
      // reusable.
      TW_TRY(done);
      // An edge retired meanwhile by someone else is not this item's to mark.
      if (conn->changes() == 0) continue;
      log::info("tarnwick::store", "distilled item superseded an edge",
                {{"old_edge", c.id}, {"new_edge", *out.edge_id}});
      out.superseded.push_back(c.id);
      retired.push_back(&c);
    }
  }
  // Markers are written after all retirements, one per edge this call actually retired. Each
  // marker is a distilled chunk with a 0.6 self edge and carries at most 200 characters of the old
  // decision.
  for (const Candidate* c : retired) {
    const std::string marker = fmt::format("[{}] Cancelled/superseded: {}", date_text,
                                           extractor::take_chars(c->decision, kMarkerChars));
    TW_TRY(insert_distilled_chunk(*conn, marker, event_time, now, kOtherConfidence));
  }
  return out;
}

}  // namespace tarnwick::store

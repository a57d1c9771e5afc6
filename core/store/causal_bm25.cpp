#include "core/store/causal_bm25.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/bm25/bm25.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/bound_lists.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/in_list.hpp"
#include "core/store/transaction.hpp"
#include "core/util/top_k.hpp"

namespace tarnwick::store {

namespace {

using retrieval::EdgeHit;

// The token index narrows the candidates only between these chunk counts.
constexpr size_t kMinNarrowChunks = 3;
constexpr size_t kMaxNarrowChunks = 900;

// Change-log entries kept behind the newest; a reader further behind rebuilds its index.
constexpr int64_t kLogKeep = 50000;

// Okapi constants, in the forms bm25::score sums them, so both give the same bits.
constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

const std::string& edge_select() {
  static const std::string s =
      fmt::format("SELECT {}{}WHERE ce.valid_to IS NULL", EDGE_COLUMNS, EDGE_FROM);
  return s;
}

// "10" sorts before "9": edge ids compared as their decimal texts.
bool id_text_less(int64_t a, int64_t b) {
  const fmt::format_int fa(a);
  const fmt::format_int fb(b);
  return std::string_view(fa.data(), fa.size()) < std::string_view(fb.data(), fb.size());
}

Result<std::vector<EdgeRow>> collect_rows(Statement& stmt) {
  std::vector<EdgeRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more.ok()) return query_failed(more.error());
    if (!*more) return rows;
    auto edge = read_edge_row(stmt);
    if (!edge.ok()) return query_failed(edge.error());
    rows.push_back(std::move(*edge));
  }
}

// Distinct non-fact chunk ids posted under any of the tokens; stops once more than
// kMaxNarrowChunks are known, since past that the count no longer matters.
Result<std::vector<std::string>> candidate_chunks(Connection& conn,
                                                  const std::vector<std::string>& tokens) {
  const auto distinct = retrieval::distinct_in_order<std::string>(tokens);
  std::vector<std::string> chunks;
  std::unordered_set<std::string> seen;
  // Token by token, so a long query stops reading as soon as it is past narrowing.
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT chunk_id FROM bm25_index WHERE token = ?1 "
                                              "AND chunk_id NOT LIKE 'fact:%'"));
  for (const auto& token : distinct) {
    stmt->reset();
    stmt->bind(1, token);
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return index_query_failed(more.error());
      if (!*more) break;
      auto id = stmt->get_text(0);
      if (!id.ok()) return index_query_failed(id.error());
      if (seen.insert(*id).second) chunks.push_back(std::move(*id));
      if (chunks.size() > kMaxNarrowChunks) {
        stmt->reset();
        return chunks;
      }
    }
  }
  stmt->reset();
  return chunks;
}

bool narrows(size_t chunk_count) {
  return chunk_count >= kMinNarrowChunks && chunk_count <= kMaxNarrowChunks;
}

// The candidate statement over `select` (the edge columns, or the id alone) for narrowed chunks.
std::string narrowed_sql(std::string_view select, size_t chunk_count, bool tagged,
                         bool ordered) {
  std::string sql(select);
  if (narrows(chunk_count)) {
    const std::string marks = placeholder_list(chunk_count);
    // The same set as "from_id IN (…) OR to_id IN (…)", found through both end indexes.
    sql += fmt::format(
        " AND ce.id IN (SELECT id FROM causal_edges WHERE from_id IN ({0}) "
        "UNION SELECT id FROM causal_edges WHERE to_id IN ({0}))",
        marks);
  }
  if (tagged) sql += " AND ce.task_tag = ?";
  if (ordered) sql += " ORDER BY ce.id";
  return sql;
}

void bind_candidates(Statement& stmt, const std::vector<std::string>& chunks,
                     std::optional<std::string_view> task_tag) {
  int p = 1;
  if (narrows(chunks.size())) {
    for (const auto& c : chunks) stmt.bind(p++, c);
    for (const auto& c : chunks) stmt.bind(p++, c);
  }
  if (task_tag) stmt.bind(p, *task_tag);
}

std::string doc_text(std::string_view decision, std::string_view outcome) {
  std::string text;
  text.reserve(decision.size() + 1 + outcome.size());
  text.append(decision);
  text.push_back(' ');
  text.append(outcome);
  return text;
}

// The plain algorithm over rows already read: one BM25 document per edge.
std::vector<EdgeHit> score_rows(std::vector<EdgeRow> rows, const std::vector<std::string>& tokens,
                                size_t limit) {
  bm25::Bm25Index index;
  uint64_t total = 0;
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto doc_tokens = tokenizer::tokenize(doc_text(rows[i].decision, rows[i].outcome), true);
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& t : doc_tokens) tf[t] += 1;
    for (const auto& [t, n] : tf) index.doc_freqs[t] += 1;
    index.documents.push_back(std::move(tf));
    index.doc_ids.push_back(std::to_string(rows[i].id));
    index.doc_lengths.push_back(doc_tokens.size());
    total += doc_tokens.size();
    position.emplace(index.doc_ids.back(), i);
  }
  index.avg_doc_len =
      rows.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(rows.size());
  std::vector<EdgeHit> hits;
  for (const auto& h : bm25::score(index, tokens, limit)) {
    hits.push_back(EdgeHit{std::move(rows[position.at(h.doc_id)]), h.score});
  }
  return hits;
}

Result<std::vector<EdgeHit>> keyword_listing(const CausalStore& store,
                                             std::optional<std::string_view> task_tag,
                                             size_t limit) {
  TW_ASSIGN_OR_RETURN(auto edges, retrieval::keyword_edge_search(store, task_tag, std::nullopt));
  std::vector<EdgeHit> hits;
  for (size_t i = 0; i < edges.size() && i < limit; ++i) {
    hits.push_back(EdgeHit{std::move(edges[i]), 0.0});
  }
  return hits;
}

Result<std::vector<EdgeHit>> scan_with(Connection& conn, std::optional<std::string_view> task_tag,
                                       const std::vector<std::string>& tokens,
                                       const std::vector<std::string>& chunks, size_t limit) {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare(narrowed_sql(edge_select(), chunks.size(), task_tag.has_value(),
                                                true)));
  bind_candidates(*stmt, chunks, task_tag);
  TW_ASSIGN_OR_RETURN(auto rows, collect_rows(*stmt));
  return score_rows(std::move(rows), tokens, limit);
}

// ---------------------------------------------------------------------------------------------
// The postings index.

constexpr std::string_view kLogSchema =
    "CREATE TABLE IF NOT EXISTS causal_bm25_log (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  edge_id INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS causal_bm25_meta (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  value INTEGER NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_edge_insert AFTER INSERT ON causal_edges\n"
    "BEGIN INSERT INTO causal_bm25_log (edge_id) VALUES (NEW.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_edge_update\n"
    "  AFTER UPDATE OF id, from_id, to_id, task_tag, valid_to ON causal_edges\n"
    "  WHEN OLD.id IS NOT NEW.id OR OLD.from_id IS NOT NEW.from_id OR OLD.to_id IS NOT NEW.to_id\n"
    "    OR OLD.task_tag IS NOT NEW.task_tag OR OLD.valid_to IS NOT NEW.valid_to\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id) VALUES (OLD.id);\n"
    "  INSERT INTO causal_bm25_log (edge_id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_edge_delete AFTER DELETE ON causal_edges\n"
    "BEGIN INSERT INTO causal_bm25_log (edge_id) VALUES (OLD.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_chunk_insert AFTER INSERT ON chunks\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id)\n"
    "    SELECT id FROM causal_edges WHERE from_id = NEW.id\n"
    "    UNION SELECT id FROM causal_edges WHERE to_id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_chunk_update AFTER UPDATE OF id, text ON chunks\n"
    "  WHEN OLD.id IS NOT NEW.id OR OLD.text IS NOT NEW.text\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id)\n"
    "    SELECT id FROM causal_edges WHERE from_id IN (OLD.id, NEW.id)\n"
    "    UNION SELECT id FROM causal_edges WHERE to_id IN (OLD.id, NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS causal_bm25_chunk_delete AFTER DELETE ON chunks\n"
    "BEGIN\n"
    "  INSERT INTO causal_bm25_log (edge_id)\n"
    "    SELECT id FROM causal_edges WHERE from_id = OLD.id\n"
    "    UNION SELECT id FROM causal_edges WHERE to_id = OLD.id;\n"
    "END;\n";

constexpr int kLogObjects = 8;  // two tables and six triggers

struct Posting {
  uint32_t slot;
  uint32_t tf;
};

struct Totals {
  uint64_t docs = 0;
  uint64_t length = 0;
};

constexpr int32_t kNoTag = -1;
constexpr int32_t kDead = -2;

// What a query reads of a slot at a token's first posting there, side by side.
struct alignas(8) Slot {
  uint32_t stamp = 0;   // query scratch: the slot's score is valid while this is the epoch
  uint32_t length = 0;  // tokens in the edge's text
};

// Postings read this far ahead have their slot fetched early.
constexpr size_t kPrefetchAhead = 16;
// Past this many entries (12 bytes each) a query's lists of repeated tokens' shares are freed.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;
// Tokens looked up this far ahead have their table entry fetched early.
constexpr size_t kLookupAhead = 8;

uint64_t token_hash(std::string_view token) { return std::hash<std::string_view>{}(token); }

// Token → number, by open addressing. An entry packs the high half of the token's hash with its
// number + 1 (0 is empty), so texts are compared only on a full match; texts sit by number.
// Numbers are given in insertion order from 0.
class TokenTable {
 public:
  void prefetch(uint64_t hash) const {
    if (!entries_.empty()) __builtin_prefetch(&entries_[hash & mask_]);
  }

  std::optional<uint32_t> find(std::string_view token, uint64_t hash) const {
    if (entries_.empty()) return std::nullopt;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint64_t entry = entries_[i];
      if (entry == 0) return std::nullopt;
      if (static_cast<uint32_t>(entry >> 32) != tag) continue;
      const uint32_t number = static_cast<uint32_t>(entry) - 1;
      if (texts_[number] == token) return number;
    }
  }

  // The number of a token `find` does not know.
  uint32_t add(std::string_view token, uint64_t hash) {
    if (2 * (texts_.size() + 1) > entries_.size()) grow();
    const auto number = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(token);
    place(hash, number);
    return number;
  }

  void clear() {
    entries_.clear();
    texts_.clear();
    mask_ = 0;
  }

 private:
  void place(uint64_t hash, uint32_t number) {
    size_t i = hash & mask_;
    while (entries_[i] != 0) i = (i + 1) & mask_;
    entries_[i] = (hash >> 32 << 32) | (uint64_t{number} + 1);
  }

  void grow() {
    entries_.assign(std::max<size_t>(64, 2 * entries_.size()), 0);
    mask_ = entries_.size() - 1;
    for (uint32_t n = 0; n < texts_.size(); ++n) place(token_hash(texts_[n]), n);
  }

  std::vector<uint64_t> entries_;
  std::vector<std::string> texts_;
  size_t mask_ = 0;
};

// One store's postings: a slot per indexed edge (dead slots stay in the postings lists until a
// compaction), the postings of every token, and document counts and lengths per task tag.
struct PostingsIndex {
  std::mutex mu;
  // Everything below is guarded by mu.
  bool log_ready = false;
  int64_t schema_version = -1;
  bool built = false;
  int64_t cursor = 0;  // the last change-log entry folded in
  // Mirrors `built` for readers that must not wait on mu while a first build holds it.
  std::atomic<bool> ready{false};

  TokenTable token_ids;  // a token's number is its place in `postings`
  std::vector<std::vector<Posting>> postings;
  std::vector<int64_t> slot_edge;
  std::vector<Slot> slots;
  std::vector<int32_t> slot_tag;  // a tag number, kNoTag, or kDead
  std::unordered_map<int64_t, uint32_t> edge_slot;  // live slots only
  std::unordered_map<std::string, int32_t> tag_ids;
  std::vector<Totals> tag_totals;
  Totals totals;
  size_t dead = 0;
  // Dead postings per token, counted when a wide query first needs them; an entry holds while
  // its generation equals dead_generation, which moves whenever a slot dies or slots move.
  uint64_t dead_generation = 1;
  std::vector<std::pair<uint64_t, uint32_t>> dead_postings;

  // Per-query scratch, reused so a query allocates nothing proportional to the store.
  std::vector<uint32_t> member_stamp;
  std::vector<double> score;  // by slot, dense: a repeated token's shares land here
  std::vector<uint32_t> touched;
  std::vector<uint32_t> kept_slots;  // the repeated tokens' slots and shares, one run each
  std::vector<double> kept_shares;
  uint32_t epoch = 0;

  void clear() {
    token_ids.clear();
    postings.clear();
    slot_edge.clear();
    slots.clear();
    slot_tag.clear();
    edge_slot.clear();
    tag_ids.clear();
    tag_totals.clear();
    totals = {};
    dead = 0;
    ++dead_generation;
    dead_postings.clear();
    built = false;
    ready.store(false);
  }

  int32_t tag_number(const std::optional<std::string>& tag) {
    if (!tag) return kNoTag;
    auto [it, fresh] = tag_ids.emplace(*tag, static_cast<int32_t>(tag_totals.size()));
    if (fresh) tag_totals.emplace_back();
    return it->second;
  }

  void add_doc(int64_t edge_id, std::string_view decision, std::string_view outcome,
               const std::optional<std::string>& tag) {
    const auto tokens = tokenizer::tokenize(doc_text(decision, outcome), true);
    const auto slot = static_cast<uint32_t>(slot_edge.size());
    std::vector<uint32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) {
      const uint64_t hash = token_hash(t);
      if (auto known = token_ids.find(t, hash)) {
        ids.push_back(*known);
        continue;
      }
      ids.push_back(token_ids.add(t, hash));
      postings.emplace_back();
    }
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      postings[ids[i]].push_back(Posting{slot, static_cast<uint32_t>(j - i)});
      i = j;
    }
    const int32_t t = tag_number(tag);
    slot_edge.push_back(edge_id);
    Slot added;
    added.length = static_cast<uint32_t>(tokens.size());
    slots.push_back(added);
    slot_tag.push_back(t);
    edge_slot[edge_id] = slot;
    totals.docs += 1;
    totals.length += tokens.size();
    if (t >= 0) {
      tag_totals[static_cast<size_t>(t)].docs += 1;
      tag_totals[static_cast<size_t>(t)].length += tokens.size();
    }
  }

  void remove_doc(int64_t edge_id) {
    auto it = edge_slot.find(edge_id);
    if (it == edge_slot.end()) return;
    const uint32_t slot = it->second;
    edge_slot.erase(it);
    const int32_t t = slot_tag[slot];
    totals.docs -= 1;
    totals.length -= slots[slot].length;
    if (t >= 0) {
      tag_totals[static_cast<size_t>(t)].docs -= 1;
      tag_totals[static_cast<size_t>(t)].length -= slots[slot].length;
    }
    slot_tag[slot] = kDead;
    ++dead;
    ++dead_generation;
  }

  // Drops dead slots once they outnumber the live ones.
  void maybe_compact() {
    if (dead < 1024 || dead < edge_slot.size()) return;
    std::vector<uint32_t> remap(slot_edge.size(), UINT32_MAX);
    uint32_t next = 0;
    for (uint32_t s = 0; s < slot_edge.size(); ++s) {
      if (slot_tag[s] == kDead) continue;
      remap[s] = next;
      slot_edge[next] = slot_edge[s];
      slots[next] = slots[s];
      slot_tag[next] = slot_tag[s];
      edge_slot[slot_edge[next]] = next;
      ++next;
    }
    slot_edge.resize(next);
    slots.resize(next);
    slot_tag.resize(next);
    for (auto& list : postings) {
      size_t w = 0;
      for (const Posting& p : list) {
        if (remap[p.slot] != UINT32_MAX) list[w++] = Posting{remap[p.slot], p.tf};
      }
      list.resize(w);
    }
    dead = 0;
    ++dead_generation;
  }

  // The live postings of a token, for a query over every live slot.
  uint64_t live_postings(uint32_t token) {
    const auto& list = postings[token];
    if (dead == 0) return list.size();
    if (dead_postings.size() < postings.size()) dead_postings.resize(postings.size(), {0, 0});
    auto& [generation, count] = dead_postings[token];
    if (generation != dead_generation) {
      count = 0;
      for (const Posting& p : list) count += slot_tag[p.slot] == kDead ? 1 : 0;
      generation = dead_generation;
    }
    return list.size() - count;
  }

  uint32_t next_epoch() {
    const size_t count = slot_edge.size();
    if (member_stamp.size() < count) member_stamp.resize(count, 0);
    if (score.size() < count) score.resize(count, 0.0);
    if (++epoch == 0) {
      std::fill(member_stamp.begin(), member_stamp.end(), 0);
      for (Slot& slot : slots) slot.stamp = 0;
      epoch = 1;
    }
    return epoch;
  }
};

// One index per connection pool, shared by every copy of the store handle.
std::shared_ptr<PostingsIndex> index_for(const CausalStore& store) {
  return store.pool->companion<PostingsIndex>([] { return std::make_shared<PostingsIndex>(); });
}

Result<int64_t> single_int(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row || stmt->is_null(0)) return int64_t{0};
  return stmt->get_int64(0);
}

// Creates the change log and its triggers when any of them is missing; notes the schema version
// so a later schema change (which may have dropped a trigger) is checked again.
Status ensure_log(Connection& conn, PostingsIndex& ix) {
  TW_ASSIGN_OR_RETURN(int64_t version, single_int(conn, "PRAGMA schema_version"));
  if (ix.log_ready && version == ix.schema_version) return ok_status();
  TW_ASSIGN_OR_RETURN(
      int64_t present,
      single_int(conn,
                 "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('causal_bm25_log', "
                 "'causal_bm25_meta', 'causal_bm25_edge_insert', 'causal_bm25_edge_update', "
                 "'causal_bm25_edge_delete', 'causal_bm25_chunk_insert', "
                 "'causal_bm25_chunk_update', 'causal_bm25_chunk_delete')"));
  if (present != kLogObjects) {
    TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(conn));
    TW_TRY(conn.exec(kLogSchema));
    TW_TRY(tx.commit());
    // Writes before the triggers existed were never logged.
    ix.built = false;
    TW_ASSIGN_OR_RETURN(version, single_int(conn, "PRAGMA schema_version"));
  }
  ix.log_ready = true;
  ix.schema_version = version;
  return ok_status();
}

Result<int64_t> pruned_through(Connection& conn) {
  return single_int(conn, "SELECT value FROM causal_bm25_meta WHERE name = 'pruned_through'");
}

// Reads every live edge into a fresh index; runs inside the caller's read transaction.
Status build(Connection& conn, PostingsIndex& ix) {
  ix.clear();
  TW_ASSIGN_OR_RETURN(int64_t pruned, pruned_through(conn));
  TW_ASSIGN_OR_RETURN(int64_t newest,
                      single_int(conn, "SELECT MAX(seq) FROM causal_bm25_log"));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare("SELECT ce.id, cf.text, ct.text, ce.task_tag FROM causal_edges ce "
                   "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                   "WHERE ce.valid_to IS NULL"));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(auto tag, stmt->get_opt_text(3));
    if (stmt->column_type(1) != SQLITE_TEXT || stmt->column_type(2) != SQLITE_TEXT) {
      TW_ASSIGN_OR_RETURN(auto d, stmt->get_text(1));
      TW_ASSIGN_OR_RETURN(auto o, stmt->get_text(2));
      ix.add_doc(id, d, o, tag);
    } else {
      ix.add_doc(id, stmt->text_view_at(1), stmt->text_view_at(2), tag);
    }
  }
  ix.cursor = std::max(pruned, newest);
  ix.built = true;
  ix.ready.store(true);
  return ok_status();
}

// Folds the logged changes since the cursor into the index; rebuilds when the log no longer
// reaches back to the cursor or when most of the store changed.
Status catch_up(Connection& conn, PostingsIndex& ix) {
  if (!ix.built) return build(conn, ix);
  TW_ASSIGN_OR_RETURN(int64_t pruned, pruned_through(conn));
  if (ix.cursor < pruned) return build(conn, ix);
  TW_ASSIGN_OR_RETURN(auto log, conn.prepare("SELECT seq, edge_id FROM causal_bm25_log "
                                             "WHERE seq > ?1 ORDER BY seq"));
  log->bind(1, ix.cursor);
  std::vector<int64_t> changed;
  std::unordered_set<int64_t> seen;
  int64_t last = ix.cursor;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, log->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(last, log->get_int64(0));
    TW_ASSIGN_OR_RETURN(int64_t id, log->get_int64(1));
    if (seen.insert(id).second) changed.push_back(id);
  }
  if (changed.empty()) {
    ix.cursor = last;
    return ok_status();
  }
  if (changed.size() > 4096 && changed.size() > ix.edge_slot.size() / 4) return build(conn, ix);
  TW_ASSIGN_OR_RETURN(
      auto read,
      conn.prepare("SELECT cf.text, ct.text, ce.task_tag FROM causal_edges ce "
                   "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                   "WHERE ce.id = ?1 AND ce.valid_to IS NULL"));
  for (int64_t id : changed) {
    ix.remove_doc(id);
    read->reset();
    read->bind(1, id);
    TW_ASSIGN_OR_RETURN(bool row, read->step());
    if (!row) continue;
    TW_ASSIGN_OR_RETURN(auto d, read->get_text(0));
    TW_ASSIGN_OR_RETURN(auto o, read->get_text(1));
    TW_ASSIGN_OR_RETURN(auto tag, read->get_opt_text(2));
    ix.add_doc(id, d, o, tag);
  }
  ix.cursor = last;
  ix.maybe_compact();
  return ok_status();
}

struct Ranked {
  int64_t edge_id;
  double score;
};

// Scores the candidate slots exactly as bm25::score scores the candidate documents: the same
// statistics, the same operations in the same order. `members` restricts the candidates to
// those slots (a narrowed query); otherwise every live slot of the tag is a candidate. Several
// queries over the same candidates share their token lookups, and the start their token lists
// have in common is walked once. The caller holds the index's lock for the ranker's life.
class Ranker {
 public:
  Ranker(PostingsIndex& ix, std::optional<std::string_view> task_tag,
         const std::vector<int64_t>* members)
      : ix_(ix), task_tag_(task_tag), members_(members) {
    if (task_tag) {
      auto it = ix.tag_ids.find(std::string(*task_tag));
      if (it == ix.tag_ids.end()) {
        // No live edge carries the tag, so a narrowed candidate list must be empty too.
        if (members && !members->empty()) usable_ = false;
        return;
      }
      tag_ = it->second;
    }
    epoch_ = ix.next_epoch();
    member_epoch_ = epoch_;
    if (members) {
      for (int64_t id : *members) {
        auto it = ix.edge_slot.find(id);
        if (it == ix.edge_slot.end() || (task_tag && ix.slot_tag[it->second] != tag_)) {
          usable_ = false;
          return;
        }
        if (ix.member_stamp[it->second] == member_epoch_) continue;
        ix.member_stamp[it->second] = member_epoch_;
        stats_.docs += 1;
        stats_.length += ix.slots[it->second].length;
      }
    } else {
      stats_ = task_tag ? ix.tag_totals[static_cast<size_t>(tag_)] : ix.totals;
    }
  }

  // False when a narrowed candidate is not in the index: the ranking cannot be given.
  bool usable() const { return usable_; }

  // The best `limit` slots of each query, best first.
  std::vector<std::vector<Ranked>> rank(const std::vector<const std::vector<std::string>*>& queries,
                                        size_t limit) {
    std::vector<std::vector<Ranked>> out(queries.size());
    if (limit == 0 || stats_.docs == 0 || queries.empty()) return out;
    n_ = static_cast<double>(stats_.docs);
    avg_ = static_cast<double>(stats_.length) / n_;
    std::vector<std::vector<uint32_t>> sequences;
    for (const auto* tokens : queries) sequences.push_back(resolve(*tokens));

    // Walk the first query; where a later query starts as the first one does, it takes the
    // scores at the end of that common start and walks only its own remainder.
    const auto& first = sequences[0];
    size_t common = first.size();
    for (size_t q = 1; q < sequences.size(); ++q) {
      size_t c = 0;
      while (c < common && c < sequences[q].size() && sequences[q][c] == first[c]) ++c;
      common = c;
    }
    ix_.kept_slots.clear();
    ix_.kept_shares.clear();
    std::vector<uint32_t> seen(terms_.size(), 0);
    std::vector<uint32_t>& touched = ix_.touched;
    touched.clear();
    walk(first, 0, common, seen, touched);
    std::vector<std::pair<uint32_t, double>> start;
    std::vector<uint32_t> seen_at_start;
    if (queries.size() > 1) {
      start.reserve(touched.size());
      for (uint32_t at : touched) start.emplace_back(at, ix_.score[at]);
      seen_at_start = seen;
    }
    walk(first, common, first.size(), seen, touched);
    out[0] = best(touched, limit);
    for (size_t q = 1; q < sequences.size(); ++q) {
      if (sequences[q] == first) {
        out[q] = out[0];
        continue;
      }
      epoch_ = ix_.next_epoch();
      if (members_) {
        // A new epoch may have cleared the marks (it wraps around): set them again.
        member_epoch_ = epoch_;
        for (int64_t id : *members_) ix_.member_stamp[ix_.edge_slot.at(id)] = member_epoch_;
      }
      touched.clear();
      for (const auto& [at, score] : start) {
        ix_.slots[at].stamp = epoch_;
        ix_.score[at] = score;
        touched.push_back(at);
      }
      seen = seen_at_start;
      walk(sequences[q], common, sequences[q].size(), seen, touched);
      out[q] = best(touched, limit);
    }
    // A query whose repeated tokens reach most of a large store leaves big lists: not kept.
    if (ix_.kept_slots.capacity() > kMaxKeptScratch) {
      std::vector<uint32_t>().swap(ix_.kept_slots);
      std::vector<double>().swap(ix_.kept_shares);
    }
    return out;
  }

 private:
  struct Term {
    const std::vector<Posting>* list = nullptr;
    double idf = 0.0;
    uint32_t occurrences = 0;  // the most in any one query
    // Kept for a token that occurs again: the slots it reached and its share at each (the
    // same for every query, as the statistics are), as a run of the index's kept lists.
    bool kept = false;
    size_t kept_from = 0;
    size_t kept_count = 0;
  };

  bool candidate(uint32_t slot) const {
    if (members_) return ix_.member_stamp[slot] == member_epoch_;
    const int32_t t = ix_.slot_tag[slot];
    return task_tag_ ? t == tag_ : t != kDead;
  }

  // The query as a sequence of term numbers. Distinct tokens are found by open addressing
  // over their hashes; each new one is looked up in the index once, its entry fetched a few
  // tokens ahead.
  std::vector<uint32_t> resolve(const std::vector<std::string>& tokens) {
    std::vector<uint32_t> sequence(tokens.size());
    std::vector<uint64_t> hashes(tokens.size());
    for (size_t q = 0; q < tokens.size(); ++q) hashes[q] = token_hash(tokens[q]);
    const size_t known_terms = terms_.size();
    size_t capacity = 16;
    while (capacity < 2 * (tokens.size() + texts_.size())) capacity *= 2;
    const size_t mask = capacity - 1;
    std::vector<uint32_t> slot_of(capacity, 0);  // 1 + a term number
    for (uint32_t t = 0; t < texts_.size(); ++t) {
      size_t i = text_hashes_[t] & mask;
      while (slot_of[i] != 0) i = (i + 1) & mask;
      slot_of[i] = t + 1;
    }
    std::vector<uint32_t> occurrences;
    for (size_t q = 0; q < tokens.size(); ++q) {
      for (size_t i = hashes[q] & mask;; i = (i + 1) & mask) {
        const uint32_t entry = slot_of[i];
        if (entry == 0) {
          slot_of[i] = static_cast<uint32_t>(texts_.size() + 1);
          sequence[q] = static_cast<uint32_t>(texts_.size());
          texts_.push_back(tokens[q]);
          text_hashes_.push_back(hashes[q]);
          break;
        }
        if (text_hashes_[entry - 1] == hashes[q] && texts_[entry - 1] == tokens[q]) {
          sequence[q] = entry - 1;
          break;
        }
      }
    }
    terms_.resize(texts_.size());
    std::vector<uint32_t> counts(texts_.size(), 0);
    for (const uint32_t number : sequence) ++counts[number];
    for (size_t t = 0; t < terms_.size(); ++t) {
      terms_[t].occurrences = std::max(terms_[t].occurrences, counts[t]);
    }
    constexpr uint32_t kUnknown = UINT32_MAX;
    const size_t fresh = texts_.size() - known_terms;
    std::vector<uint32_t> ids(fresh, kUnknown);
    for (size_t d = 0; d < fresh; ++d) {
      const size_t t = known_terms + d;
      if (d + kLookupAhead < fresh) ix_.token_ids.prefetch(text_hashes_[t + kLookupAhead]);
      if (auto known = ix_.token_ids.find(texts_[t], text_hashes_[t])) {
        ids[d] = *known;
        __builtin_prefetch(&ix_.postings[*known]);
      }
    }
    for (size_t d = 0; d < fresh; ++d) {
      if (ids[d] == kUnknown) continue;
      const auto& list = ix_.postings[ids[d]];
      uint64_t df = 0;
      if (!members_ && !task_tag_) {
        df = ix_.live_postings(ids[d]);
      } else {
        for (const Posting& p : list) df += candidate(p.slot) ? 1 : 0;
      }
      if (df > 0) {
        const double dd = static_cast<double>(df);
        terms_[known_terms + d].list = &list;
        terms_[known_terms + d].idf = std::log((n_ - dd + 0.5) / (dd + 0.5) + 1.0);
      }
    }
    return sequence;
  }

  // Adds the shares of positions [from, to) of a query, in order, as bm25::score adds them. A
  // token met again adds the shares its first occurrence computed, so a long query with
  // repeats walks each token's postings once (the sums are the same to the bit).
  void walk(const std::vector<uint32_t>& sequence, size_t from, size_t to,
            std::vector<uint32_t>& seen, std::vector<uint32_t>& touched) {
    const bool every_live = !members_ && !task_tag_ && ix_.dead == 0;
    for (size_t q = from; q < to; ++q) {
      Term& term = terms_[sequence[q]];
      if (!term.list) continue;
      if (++seen[sequence[q]] > 1) {
        const uint32_t* reached = ix_.kept_slots.data() + term.kept_from;
        const double* shares = ix_.kept_shares.data() + term.kept_from;
        const size_t count = term.kept_count;
        for (size_t i = 0; i < count; ++i) {
          if (i + kPrefetchAhead < count) {
            __builtin_prefetch(&ix_.score[reached[i + kPrefetchAhead]]);
          }
          ix_.score[reached[i]] += shares[i];
        }
        continue;
      }
      const bool keep = term.occurrences > 1 && !term.kept;
      if (keep) term.kept_from = ix_.kept_slots.size();
      const std::vector<Posting>& list = *term.list;
      for (size_t i = 0; i < list.size(); ++i) {
        if (i + kPrefetchAhead < list.size()) {
          __builtin_prefetch(&ix_.slots[list[i + kPrefetchAhead].slot]);
          __builtin_prefetch(&ix_.score[list[i + kPrefetchAhead].slot]);
        }
        const Posting& p = list[i];
        if (!every_live && !candidate(p.slot)) continue;
        Slot& slot = ix_.slots[p.slot];
        const double dl = static_cast<double>(slot.length);
        const double norm = kK1 * (kOneMinusB + kB * dl / avg_);
        const double tf = static_cast<double>(p.tf);
        if (slot.stamp != epoch_) {
          slot.stamp = epoch_;
          ix_.score[p.slot] = 0.0;
          touched.push_back(p.slot);
        }
        const double share = tf * kK1Plus1 * term.idf / (tf + norm);
        ix_.score[p.slot] += share;
        if (keep) {
          ix_.kept_slots.push_back(p.slot);
          ix_.kept_shares.push_back(share);
        }
      }
      if (keep) {
        term.kept = true;
        term.kept_count = ix_.kept_slots.size() - term.kept_from;
      }
    }
  }

  // The `limit` best of the touched slots scoring above 0, best first: a heap of the best so
  // far whose top is the worst of them (edge ids differ, so the order is total).
  std::vector<Ranked> best(const std::vector<uint32_t>& touched, size_t limit) const {
    const auto better = [](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      return id_text_less(a.edge_id, b.edge_id);
    };
    std::vector<Ranked> kept;
    kept.reserve(std::min(limit, touched.size()));
    for (uint32_t at : touched) {
      const double score = ix_.score[at];
      if (!(score > 0.0)) continue;
      util::keep_best(kept, Ranked{ix_.slot_edge[at], score}, limit, better);
    }
    std::sort_heap(kept.begin(), kept.end(), better);
    return kept;
  }

  PostingsIndex& ix_;
  std::optional<std::string_view> task_tag_;
  const std::vector<int64_t>* members_;
  bool usable_ = true;
  int32_t tag_ = kNoTag;
  uint32_t epoch_ = 0;         // of the slots' scores
  uint32_t member_epoch_ = 0;  // of the candidate marks
  Totals stats_;
  double n_ = 0.0;
  double avg_ = 0.0;
  std::vector<Term> terms_;
  std::vector<std::string_view> texts_;  // by term number
  std::vector<uint64_t> text_hashes_;
};

// A single query's ranking; absent when a narrowed candidate is not in the index.
std::optional<std::vector<Ranked>> rank(PostingsIndex& ix, const std::vector<std::string>& tokens,
                                        std::optional<std::string_view> task_tag,
                                        const std::vector<int64_t>* members, size_t limit) {
  Ranker ranker(ix, task_tag, members);
  if (!ranker.usable()) return std::nullopt;
  return std::move(ranker.rank({&tokens}, limit)[0]);
}

// The edge rows of the ranked ids, in rank order; absent when one of them is no longer live.
Result<std::optional<std::vector<EdgeHit>>> fetch_ranked(Connection& conn,
                                                         const std::vector<Ranked>& ranked) {
  std::vector<int64_t> ids;
  ids.reserve(ranked.size());
  for (const auto& r : ranked) ids.push_back(r.edge_id);
  std::unordered_map<int64_t, EdgeRow> rows;
  for (auto piece : retrieval::pieces_of<int64_t>(ids, retrieval::bound_value_budget(conn, 0))) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(fmt::format("{} AND ce.id IN ({})", edge_select(),
                                                            placeholder_list(piece.size()))));
    int p = 1;
    for (int64_t id : piece) stmt->bind(p++, id);
    TW_ASSIGN_OR_RETURN(auto got, collect_rows(*stmt));
    for (auto& row : got) rows.emplace(row.id, std::move(row));
  }
  std::vector<EdgeHit> hits;
  hits.reserve(ranked.size());
  for (const auto& r : ranked) {
    auto it = rows.find(r.edge_id);
    if (it == rows.end()) return std::optional<std::vector<EdgeHit>>();
    hits.push_back(EdgeHit{std::move(it->second), r.score});
  }
  return std::optional<std::vector<EdgeHit>>(std::move(hits));
}

Result<std::vector<int64_t>> narrowed_ids(Connection& conn,
                                          std::optional<std::string_view> task_tag,
                                          const std::vector<std::string>& chunks) {
  static const std::string kSelect =
      fmt::format("SELECT ce.id{}WHERE ce.valid_to IS NULL", EDGE_FROM);
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(narrowed_sql(kSelect, chunks.size(),
                                                           task_tag.has_value(), false)));
  bind_candidates(*stmt, chunks, task_tag);
  std::vector<int64_t> ids;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return query_failed(more.error());
    if (!*more) return ids;
    ids.push_back(stmt->int64_at(0));
  }
}

// Trims the change log once it runs far past what readers need; best effort.
void maybe_prune(Connection& conn, int64_t cursor) {
  auto pruned = pruned_through(conn);
  if (!pruned.ok() || cursor - *pruned <= 2 * kLogKeep) return;
  auto tx = Transaction::begin_immediate(conn);
  if (!tx.ok()) return;
  const int64_t through = cursor - kLogKeep;
  auto mark = conn.prepare(
      "INSERT INTO causal_bm25_meta (name, value) VALUES ('pruned_through', ?1) "
      "ON CONFLICT(name) DO UPDATE SET value = MAX(value, excluded.value)");
  if (!mark.ok()) return;
  (*mark)->bind(1, through);
  if (!(*mark)->run().ok()) return;
  auto drop = conn.prepare("DELETE FROM causal_bm25_log WHERE seq <= ?1");
  if (!drop.ok()) return;
  (*drop)->bind(1, through);
  if (!(*drop)->run().ok()) return;
  (void)tx->commit();
}

// The index answer, or absent when the index cannot give one (the caller then scans).
Result<std::optional<std::vector<EdgeHit>>> search_indexed(
    Connection& conn, PostingsIndex& ix, std::optional<std::string_view> task_tag,
    const std::vector<std::string>& tokens, const std::vector<std::string>& chunks, size_t limit,
    int64_t& cursor_after) {
  using Answer = std::optional<std::vector<EdgeHit>>;
  std::optional<std::vector<int64_t>> members;
  if (narrows(chunks.size())) {
    TW_ASSIGN_OR_RETURN(auto ids, narrowed_ids(conn, task_tag, chunks));
    members = std::move(ids);
  }
  std::optional<std::vector<Ranked>> ranked;
  {
    std::unique_lock lock(ix.mu, std::defer_lock);
    // A narrowed query reads few edges; it neither pays for a first build nor waits for one
    // running on another thread (the prewarm's).
    if (members && !ix.ready.load()) {
      if (!lock.try_lock()) return Answer();
    } else {
      lock.lock();
    }
    if (!ix.built && members) return Answer();
    if (auto caught = catch_up(conn, ix); !caught.ok()) {
      ix.built = false;
      ix.ready.store(false);
      return Answer();
    }
    ranked = rank(ix, tokens, task_tag, members ? &*members : nullptr, limit);
    cursor_after = ix.cursor;
  }
  if (!ranked) return Answer();
  return fetch_ranked(conn, *ranked);
}

}  // namespace

Result<std::vector<EdgeHit>> search_causal_bm25_scan(const CausalStore& store,
                                                     std::optional<std::string_view> task_tag,
                                                     std::string_view query, size_t limit) {
  const auto tokens = tokenizer::tokenize(query, true);
  if (tokens.empty()) return keyword_listing(store, task_tag, limit);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto chunks, candidate_chunks(*conn, tokens));
  return scan_with(*conn, task_tag, tokens, chunks, limit);
}

Result<std::vector<EdgeHit>> search_causal_bm25(const CausalStore& store,
                                                std::optional<std::string_view> task_tag,
                                                std::string_view query, size_t limit) {
  return search_causal_bm25(store, task_tag, tokenizer::tokenize(query, true), limit);
}

Result<std::vector<EdgeHit>> search_causal_bm25(const CausalStore& store,
                                                std::optional<std::string_view> task_tag,
                                                const std::vector<std::string>& tokens,
                                                size_t limit) {
  if (tokens.empty()) return keyword_listing(store, task_tag, limit);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));

  const auto ix = index_for(store);
  bool log_ready = false;
  bool busy = false;  // a first build holds the index: only a wide query waits for it
  const auto check_log = [&] {
    std::lock_guard lock(ix->mu);
    log_ready = ensure_log(*conn, *ix).ok();
  };
  if (ix->ready.load()) {
    check_log();
  } else {
    std::unique_lock lock(ix->mu, std::try_to_lock);
    if (lock.owns_lock()) {
      log_ready = ensure_log(*conn, *ix).ok();
    } else {
      busy = true;
    }
  }

  if (busy) {
    // A narrowed query scans its few edges at once; a wide one waits for the build.
    {
      TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
      TW_ASSIGN_OR_RETURN(auto chunks, candidate_chunks(*conn, tokens));
      if (narrows(chunks.size())) {
        auto scanned = scan_with(*conn, task_tag, tokens, chunks, limit);
        tx.rollback();
        return scanned;
      }
      tx.rollback();
    }
    check_log();
  }

  // One read snapshot for the candidate lookup, the index catch-up and the rows.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  TW_ASSIGN_OR_RETURN(auto chunks, candidate_chunks(*conn, tokens));
  int64_t cursor = 0;
  if (log_ready) {
    auto indexed = search_indexed(*conn, *ix, task_tag, tokens, chunks, limit, cursor);
    if (indexed.ok() && indexed->has_value()) {
      tx.rollback();
      maybe_prune(*conn, cursor);
      return std::move(**indexed);
    }
  }
  auto scanned = scan_with(*conn, task_tag, tokens, chunks, limit);
  tx.rollback();
  return scanned;
}

std::pair<Result<std::vector<EdgeHit>>, Result<std::vector<EdgeHit>>> search_causal_bm25_pair(
    const CausalStore& store, std::optional<std::string_view> task_tag,
    const std::vector<std::string>& tokens_a, const std::vector<std::string>& tokens_b,
    size_t limit) {
  using Hits = std::vector<EdgeHit>;
  const auto singly = [&] {
    auto a = search_causal_bm25(store, task_tag, tokens_a, limit);
    auto b = search_causal_bm25(store, task_tag, tokens_b, limit);
    return std::pair<Result<Hits>, Result<Hits>>(std::move(a), std::move(b));
  };
  const auto ix = index_for(store);
  if (tokens_a.empty() || tokens_b.empty() || !ix->ready.load()) return singly();
  // Absent whenever the two cannot be ranked together; each is then searched on its own.
  const auto together = [&]() -> Result<std::optional<std::pair<Hits, Hits>>> {
    using Answer = std::optional<std::pair<Hits, Hits>>;
    TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
    {
      std::lock_guard lock(ix->mu);
      if (!ensure_log(*conn, *ix).ok()) return Answer();
    }
    TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
    TW_ASSIGN_OR_RETURN(auto chunks_a, candidate_chunks(*conn, tokens_a));
    TW_ASSIGN_OR_RETURN(auto chunks_b, candidate_chunks(*conn, tokens_b));
    if (narrows(chunks_a.size()) || narrows(chunks_b.size())) return Answer();
    std::vector<std::vector<Ranked>> ranked;
    int64_t cursor = 0;
    {
      std::lock_guard lock(ix->mu);
      if (!ix->built) return Answer();
      if (auto caught = catch_up(*conn, *ix); !caught.ok()) {
        ix->built = false;
        ix->ready.store(false);
        return Answer();
      }
      Ranker ranker(*ix, task_tag, nullptr);
      ranked = ranker.rank({&tokens_a, &tokens_b}, limit);
      cursor = ix->cursor;
    }
    TW_ASSIGN_OR_RETURN(auto hits_a, fetch_ranked(*conn, ranked[0]));
    if (!hits_a) return Answer();
    TW_ASSIGN_OR_RETURN(auto hits_b, fetch_ranked(*conn, ranked[1]));
    if (!hits_b) return Answer();
    tx.rollback();
    maybe_prune(*conn, cursor);
    return Answer(std::pair<Hits, Hits>(std::move(*hits_a), std::move(*hits_b)));
  };
  auto got = together();
  if (!got.ok() || !got->has_value()) return singly();
  return {std::move((*got)->first), std::move((*got)->second)};
}

Status warm_causal_bm25_index(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  const auto ix = index_for(store);
  std::lock_guard lock(ix->mu);
  TW_TRY(ensure_log(*conn, *ix));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  auto caught = catch_up(*conn, *ix);
  if (!caught.ok()) ix->built = false;
  return caught;
}

Status fold_causal_bm25_changes(const CausalStore& store) {
  const auto ix = index_for(store);
  if (!ix->ready.load()) return ok_status();
  const StoreCall call;  // before ix->mu, which searches take inside the gate
  std::unique_lock lock(ix->mu, std::try_to_lock);
  if (!lock.owns_lock() || !ix->built) return ok_status();
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_TRY(ensure_log(*conn, *ix));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  auto caught = catch_up(*conn, *ix);
  if (!caught.ok()) {
    ix->built = false;
    ix->ready.store(false);
  }
  return caught;
}

}  // namespace tarnwick::store

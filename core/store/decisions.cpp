#include "core/store/decisions.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/store/chunks.hpp"
#include "core/store/check_clauses.hpp"
#include "core/store/errors.hpp"
#include "core/store/in_list.hpp"
#include "core/store/polarity.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::store {

namespace {

constexpr int kMaxForks = 10;

Polarity given_or_inferred(std::optional<std::string_view> given, std::string_view outcome) {
  if (!given) return infer_outcome_polarity(outcome);
  if (*given == "negative") return Polarity::kNegative;
  if (*given == "positive") return Polarity::kPositive;
  return Polarity::kNeutral;
}

struct EarlierEdge {
  int64_t id = 0;
  std::string from_id;
  std::string to_id;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// The outcome chunks, by id, whose text does not read as a failure: an edge into one of them
// without a stored polarity is never retired. Chunk texts are never rewritten (rows are only
// ever inserted), so an entry stays true for the store's life; emptied when full.
struct SettledOutcomes {
  std::mutex mu;
  std::unordered_set<std::string, StringHash, std::equal_to<>> ids;  // guarded by mu
};
constexpr size_t kSettledOutcomesCap = size_t{1} << 16;

std::shared_ptr<SettledOutcomes> settled_outcomes(const CausalStore& store) {
  return store.pool->companion<SettledOutcomes>([] { return std::make_shared<SettledOutcomes>(); });
}

// Per decision chunk, an edge id W: every live edge of that decision without a stored polarity
// and with an id up to W is no failure, because a committed positive write read them all and
// retired the failures. It stays so: outcome texts are never rewritten, ids only grow, and a
// polarity stored later is either "negative", which the read of the stored failures finds, or no
// failure. Only a retired edge made live again breaks it, which the restore command and an
// aligning import do through a store of their own, unseen here; so the marks hold only while no
// other connection has committed since the write that set them last: `conn` and `data_version`
// are that write's connection and its PRAGMA data_version, which any such commit changes.
// Raised under `mu` around the commit, never by a write rolled back; writers serialize on the
// write lock anyway. Emptied when full (an entry lost costs one full read of a decision's edges).
struct FailureWatermarks {
  std::mutex mu;
  // guarded by mu
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> by_decision;
  uint64_t conn = 0;          // guarded by mu
  int64_t data_version = -1;  // guarded by mu
};
constexpr size_t kFailureWatermarksCap = size_t{1} << 16;

std::shared_ptr<FailureWatermarks> failure_watermarks(const CausalStore& store) {
  return store.pool->companion<FailureWatermarks>(
      [] { return std::make_shared<FailureWatermarks>(); });
}

// The text of chunk `id`; absent when there is no such row.
Result<std::optional<std::string>> outcome_text(Connection& conn, const std::string& id) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT text FROM chunks WHERE id = ?1"));
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row.ok()) return query_failed(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->get_text(0);
  if (!text.ok()) return query_failed(text.error());
  stmt->reset();
  return std::optional<std::string>(std::move(*text));
}

Result<int64_t> single_int(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  auto row = stmt->step();
  if (!row.ok()) return query_failed(row.error());
  if (!*row) return query_failed(Error(ErrorCode::kInternal, std::string(sql) + ": no row"));
  const int64_t value = stmt->int64_at(0);
  stmt->reset();
  return value;
}

// The earlier failures of a decision text, and what a commit of the write that retires them
// lets the watermarks say.
struct EarlierFailures {
  std::vector<EarlierEdge> edges;
  std::vector<std::string> decisions;  // the chunks with the decision's text
  int64_t data_version = 0;            // of the writing connection, read under the write lock
};

// Live edges of the same decision text whose outcome was a failure (an edge whose outcome chunk
// row is missing is not one). Only a stored "negative" or no stored polarity can read as one, and
// the open-failures index holds just the live edges of those kinds: the stored failures are all
// read (each positive write retires them, so they are few), and of the edges without a polarity
// only those past the decision's watermark. Their outcome chunks are classified once and
// remembered. Must run inside the write transaction.
Result<EarlierFailures> negative_earlier_edges(const CausalStore& store, Connection& conn,
                                               std::string_view decision) {
  EarlierFailures found;
  TW_ASSIGN_OR_RETURN(found.data_version, single_int(conn, "PRAGMA data_version"));
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id FROM chunks WHERE text = ?1"
                                                " ORDER BY created_at"));
    stmt->bind(1, decision);
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return query_failed(row.error());
      if (!*row) break;
      found.decisions.emplace_back(stmt->text_view_at(0));
    }
    stmt->reset();
  }
  std::vector<int64_t> marks(found.decisions.size(), 0);
  {
    const auto watermarks = failure_watermarks(store);
    std::lock_guard lock(watermarks->mu);
    if (watermarks->conn != conn.serial() || watermarks->data_version != found.data_version) {
      watermarks->by_decision.clear();
    }
    for (size_t i = 0; i < marks.size(); ++i) {
      const auto it = watermarks->by_decision.find(found.decisions[i]);
      if (it != watermarks->by_decision.end()) marks[i] = it->second;
    }
  }

  struct Candidate {
    size_t decision;  // index in found.decisions
    bool stored_negative;
    std::string to_id;
    int64_t id;
  };
  std::vector<Candidate> candidates;
  {
    // Both are ranges of the open-failures index, which holds all they read.
    TW_ASSIGN_OR_RETURN(auto negative,
                        conn.prepare("SELECT id, to_id FROM causal_edges WHERE from_id = ?1"
                                     " AND valid_to IS NULL AND outcome_polarity = 'negative'"));
    TW_ASSIGN_OR_RETURN(auto unjudged,
                        conn.prepare("SELECT id, to_id FROM causal_edges WHERE from_id = ?1"
                                     " AND valid_to IS NULL AND outcome_polarity IS NULL"
                                     " AND id > ?2"));
    const auto settled = settled_outcomes(store);
    std::lock_guard lock(settled->mu);
    for (size_t i = 0; i < found.decisions.size(); ++i) {
      const std::string& from_id = found.decisions[i];
      for (const bool stored_negative : {false, true}) {
        Statement& stmt = stored_negative ? *negative : *unjudged;
        stmt.bind(1, from_id);
        if (!stored_negative) stmt.bind(2, marks[i]);
        for (;;) {
          auto row = stmt.step();
          if (!row.ok()) return query_failed(row.error());
          if (!*row) break;
          auto id = stmt.get_int64(0);
          if (!id.ok()) return query_failed(id.error());
          const std::string_view to_id = stmt.text_view_at(1);
          if (!stored_negative && settled->ids.find(to_id) != settled->ids.end()) continue;
          candidates.push_back({i, stored_negative, std::string(to_id), *id});
        }
        stmt.reset();
      }
    }
  }
  // Per decision chunk (oldest first), the edges without a polarity first, each kind by outcome
  // then id.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.decision, a.stored_negative, a.to_id, a.id) <
           std::tie(b.decision, b.stored_negative, b.to_id, b.id);
  });
  for (auto& c : candidates) {
    TW_ASSIGN_OR_RETURN(auto text, outcome_text(conn, c.to_id));
    if (!text) continue;
    if (!c.stored_negative && infer_outcome_polarity(*text) != Polarity::kNegative) {
      const auto settled = settled_outcomes(store);
      std::lock_guard lock(settled->mu);
      if (settled->ids.size() >= kSettledOutcomesCap) settled->ids.clear();
      settled->ids.insert(c.to_id);
      continue;
    }
    found.edges.push_back({c.id, found.decisions[c.decision], std::move(c.to_id)});
  }
  return found;
}

// Commits the write, and with it raises the watermarks of the decision chunks it read to the id
// of its own edge: every edge below it was read or was below the mark.
Status commit_raising_watermarks(const CausalStore& store, Transaction& tx, const Connection& conn,
                                 const EarlierFailures& read, int64_t edge_id) {
  const auto watermarks = failure_watermarks(store);
  std::lock_guard lock(watermarks->mu);
  TW_TRY(tx.commit());
  if (watermarks->by_decision.size() + read.decisions.size() > kFailureWatermarksCap) {
    watermarks->by_decision.clear();
  }
  for (const auto& d : read.decisions) watermarks->by_decision[d] = edge_id;
  watermarks->conn = conn.serial();
  watermarks->data_version = read.data_version;
  return ok_status();
}

// The listed ids that exist, in list order, each once; absent on any failure.
std::optional<std::string> existing_influences(Connection& conn, const std::vector<int64_t>& ids) {
  // Lists are short and of few lengths, so each length's statement stays in the cache.
  auto stmt = conn.prepare("SELECT id FROM causal_edges WHERE id IN (" +
                           placeholder_list(ids.size()) + ")");
  if (!stmt.ok()) return std::nullopt;
  for (size_t i = 0; i < ids.size(); ++i) (*stmt)->bind(static_cast<int>(i + 1), ids[i]);
  std::unordered_set<int64_t> existing;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    existing.insert((*stmt)->int64_at(0));
  }
  std::unordered_set<int64_t> seen;
  std::string json;
  for (int64_t id : ids) {
    if (!existing.count(id) || !seen.insert(id).second) continue;
    json += json.empty() ? "[" : ",";
    json += std::to_string(id);
  }
  if (json.empty()) return std::nullopt;
  return json + "]";
}

// The ten most recent live edges of other decisions in the context, newest (then highest id)
// first; absent on any failure. They are few, so they are ordered here: an ORDER BY would have
// SQLite build and drop a temporary table on every write. A time that is not an integer leaves
// the order to SQLite.
std::optional<std::vector<int64_t>> recent_forks(Connection& conn, const std::string& fingerprint,
                                                 const std::string& decision_id) {
  std::vector<std::pair<int64_t, int64_t>> found;  // (discovered_at, id)
  bool integers = true;
  {
    auto stmt = conn.prepare(
        "SELECT id, discovered_at FROM causal_edges WHERE context_fingerprint = ?1"
        " AND valid_to IS NULL AND from_id != ?2");
    if (!stmt.ok()) return std::nullopt;
    (*stmt)->bind(1, fingerprint).bind(2, decision_id);
    for (;;) {
      auto row = (*stmt)->step();
      if (!row.ok()) return std::nullopt;
      if (!*row) break;
      if ((*stmt)->column_type(1) != SQLITE_INTEGER) {
        integers = false;
        break;
      }
      found.emplace_back((*stmt)->int64_at(1), (*stmt)->int64_at(0));
    }
  }
  std::vector<int64_t> others;
  if (integers) {
    const size_t kept = std::min<size_t>(found.size(), kMaxForks);
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept),
                      found.end(), std::greater<>());
    for (size_t i = 0; i < kept; ++i) others.push_back(found[i].second);
    return others;
  }
  auto stmt = conn.prepare(
      "SELECT id FROM causal_edges WHERE context_fingerprint = ?1 AND valid_to IS NULL"
      " AND from_id != ?2 ORDER BY discovered_at DESC, id DESC LIMIT 10");
  if (!stmt.ok()) return std::nullopt;
  (*stmt)->bind(1, fingerprint).bind(2, decision_id);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row.ok()) return std::nullopt;
    if (!*row || others.size() >= kMaxForks) return others;
    others.push_back((*stmt)->int64_at(0));
  }
}

// Pairs the new edge with the most recent live edges of other decisions in the same context.
// Failures end the linking quietly; the edge stays recorded.
void link_forks(Connection& conn, const std::string& fingerprint, const std::string& decision_id,
                int64_t edge_id, int64_t now) {
  const auto others = recent_forks(conn, fingerprint, decision_id);
  if (!others) return;
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO decision_forks (edge_id_a, edge_id_b, discovered_at)"
      " VALUES (?1, ?2, ?3)");
  if (!insert.ok()) return;
  for (int64_t other : *others) {
    (*insert)->bind(1, std::min(other, edge_id)).bind(2, std::max(other, edge_id)).bind(3, now);
    bool ok = (*insert)->run().ok();
    (*insert)->reset();
    if (!ok) return;
  }
}

// The edge insert. SQLite evaluates each IN list of the table's two CHECKs by building a temporary
// table on every row, which costs more than the rest of the insert; so where the table carries
// exactly the schema's CHECKs and nothing else could run under the insert, a second form of the
// statement is compiled while the connection skips CHECKs, and is only used for values checked
// here first (see own_checks_apply). A schema change recompiles it, with the CHECKs back in.
#define TW_EDGE_INSERT                                                                   \
  "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, "     \
  "event_time, discovered_at, task_tag, outcome_polarity, context_fingerprint, "         \
  "context_text, influenced_by)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
constexpr std::string_view kInsertEdgeSql = TW_EDGE_INSERT;
constexpr std::string_view kInsertCheckedEdgeSql = "/* values checked */ " TW_EDGE_INSERT;
#undef TW_EDGE_INSERT

constexpr std::string_view kRelations[] = {"caused", "enabled", "prevented", "no_effect",
                                           "co_occurrence"};
constexpr std::string_view kPolarities[] = {"positive", "negative", "mixed", "neutral"};

// Whether the values may be checked here instead of by SQLite: causal_edges carries exactly the
// schema's two CHECKs, the only triggers on it are the change logs', and nothing fires on or
// checks what those write.
Result<bool> own_checks_apply(Connection& conn) {
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare_uncached(
          "SELECT 'table', name, sql FROM sqlite_master WHERE type = 'table' AND name IN "
          "('causal_edges', 'causal_bm25_log', 'vector_cache_log') "
          "UNION ALL SELECT 'trigger', name, tbl_name FROM sqlite_master WHERE type = 'trigger' "
          "AND tbl_name IN ('causal_edges', 'causal_bm25_log', 'vector_cache_log') "
          "UNION ALL SELECT 'trigger', name, '' FROM sqlite_temp_master WHERE type = 'trigger'"));
  bool edges_seen = false;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return edges_seen;
    const std::string_view kind = stmt.text_view_at(0);
    const std::string_view name = stmt.text_view_at(1);
    const std::string_view third = stmt.text_view_at(2);  // a table's SQL, a trigger's table
    if (kind == "trigger") {
      if (third != "causal_edges" ||
          (name.substr(0, 12) != "causal_bm25_" && name.substr(0, 13) != "vector_cache_")) {
        return false;
      }
    } else if (name == "causal_edges") {
      if (count_checks(third) != 2 ||
          third.find(check_clause("relation", kRelations)) == std::string_view::npos ||
          third.find(check_clause("outcome_polarity", kPolarities)) == std::string_view::npos) {
        return false;
      }
      edges_seen = true;
    } else if (count_checks(third) != 0) {
      return false;
    }
  }
}

Result<bool> skipping_checks(Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached("PRAGMA ignore_check_constraints"));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.int64_at(0) != 0;
}

// Sets the connection's skip-CHECKs flag for the statements compiled next. Compiling the pragma
// sets it; running it would also expire every compiled statement of the connection, so it is
// compiled only. The flag is read back either way.
Result<bool> compile_skipping_checks(Connection& conn, bool skip) {
  {
    TW_ASSIGN_OR_RETURN(auto pragma,
                        conn.prepare_uncached(skip ? "PRAGMA ignore_check_constraints=ON"
                                                   : "PRAGMA ignore_check_constraints=OFF"));
  }
  TW_ASSIGN_OR_RETURN(bool now, skipping_checks(conn));
  return now == skip;
}

// The statement for an edge with these values: the form without SQLite's CHECKs where the values
// pass them and the schema allows (see kInsertEdgeSql), else the plain one, which refuses a bad
// value with SQLite's own error.
Result<CachedStatement> edge_insert(Connection& conn, std::string_view relation,
                                    std::optional<std::string_view> outcome_polarity) {
  const bool values_pass =
      one_of(kRelations, relation) && (!outcome_polarity || one_of(kPolarities, *outcome_polarity));
  if (!values_pass) return conn.prepare(kInsertEdgeSql);
  if (conn.is_cached(kInsertCheckedEdgeSql)) return conn.prepare(kInsertCheckedEdgeSql);
  TW_ASSIGN_OR_RETURN(bool apply, own_checks_apply(conn));
  TW_ASSIGN_OR_RETURN(bool skipping, skipping_checks(conn));
  if (skipping) return conn.prepare(kInsertEdgeSql);
  // Where SQLite must keep its CHECKs, the second form is compiled with them, so that the schema
  // is not read again on every write; it checks as the plain one does.
  if (!apply) return conn.prepare(kInsertCheckedEdgeSql);
  const auto set = compile_skipping_checks(conn, true);
  std::optional<Result<CachedStatement>> unchecked;
  if (set.ok() && *set) unchecked.emplace(conn.prepare(kInsertCheckedEdgeSql));
  // Whatever happened, the connection checks again before anything else is compiled. Running
  // the pragma is the fallback: it also expires every statement of the connection, the one just
  // compiled included, which SQLite then compiles again with its CHECKs.
  const auto cleared = compile_skipping_checks(conn, false);
  if (!cleared.ok() || !*cleared) {
    Status off = conn.exec("PRAGMA ignore_check_constraints=OFF");
    for (int tries = 1; !off.ok() && tries < 3; ++tries) {
      off = conn.exec("PRAGMA ignore_check_constraints=OFF");
    }
    TW_TRY(off);
  }
  if (unchecked) return std::move(*unchecked);
  return conn.prepare(kInsertEdgeSql);
}

}  // namespace

std::string normalize_context(std::string_view text) {
  std::string lowered = unicode::to_lower(text);
  std::string out;
  std::string_view s(lowered);
  size_t i = 0;
  size_t piece = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (piece == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(s.substr(piece, end - piece));
    piece = std::string_view::npos;
  };
  while (i < s.size()) {
    size_t at = i;
    char32_t cp = unicode::decode_next(s, i);
    if (unicode::is_whitespace(cp)) {
      flush(at);
    } else if (piece == std::string_view::npos) {
      piece = at;
    }
  }
  flush(s.size());
  return out;
}

std::string context_fingerprint(std::optional<std::string_view> task_tag, std::string_view context) {
  std::string fp = task_tag ? normalize_context(*task_tag) : std::string();
  fp += '\x1f';
  fp += normalize_context(context);
  return fp;
}

Result<RecordedDecision> record_decision_full(
    const CausalStore& store, std::string_view decision, std::string_view outcome,
    std::string_view relation, double confidence, std::optional<std::string_view> task_tag,
    std::string_view discovered_by, int64_t event_time,
    std::optional<std::string_view> outcome_polarity, std::optional<std::string_view> context,
    const std::optional<std::vector<int64_t>>& influenced_by) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  int64_t now = clock::now_unix();
  // One transaction: a refused edge (say an unknown relation) leaves no chunks and retires nothing.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(*conn));

  TW_ASSIGN_OR_RETURN(std::string decision_id, get_or_insert_chunk(*conn, decision, event_time, "d"));
  TW_ASSIGN_OR_RETURN(std::string outcome_id, get_or_insert_chunk(*conn, outcome, event_time, "o"));

  std::vector<EdgeEnds> retired;
  std::optional<EarlierFailures> earlier;
  if (given_or_inferred(outcome_polarity, outcome) == Polarity::kPositive) {
    TW_ASSIGN_OR_RETURN(earlier, negative_earlier_edges(store, *conn, decision));
    if (!earlier->edges.empty()) {
      TW_ASSIGN_OR_RETURN(auto retire,
                          conn->prepare("UPDATE causal_edges SET valid_to = ?1 WHERE id = ?2"));
      for (auto& e : earlier->edges) {
        retire->bind(1, now).bind(2, e.id);
        TW_TRY(retire->run());
        retire->reset();
        retired.push_back({e.id, std::move(e.from_id), std::move(e.to_id)});
      }
    }
  }

  std::optional<std::string> fingerprint;
  if (context) fingerprint = context_fingerprint(task_tag, *context);

  std::optional<std::string> influences;
  if (influenced_by && !influenced_by->empty()) {
    influences = existing_influences(*conn, *influenced_by);
  }

  {
    TW_ASSIGN_OR_RETURN(auto insert, edge_insert(*conn, relation, outcome_polarity));
    insert->bind(1, decision_id)
        .bind(2, outcome_id)
        .bind(3, relation)
        .bind(4, confidence)
        .bind(5, discovered_by)
        .bind(6, event_time)
        .bind(7, now)
        .bind(8, task_tag)
        .bind(9, outcome_polarity)
        .bind(10, fingerprint)
        .bind(11, context)
        .bind(12, influences);
    TW_TRY(insert->run());
  }
  int64_t edge_id = conn->last_insert_rowid();

  if (fingerprint) link_forks(*conn, *fingerprint, decision_id, edge_id, now);

  if (earlier) {
    TW_TRY(commit_raising_watermarks(store, tx, *conn, *earlier, edge_id));
  } else {
    TW_TRY(tx.commit());
  }
  return RecordedDecision{std::move(decision_id), edge_id, std::move(retired)};
}

}  // namespace tarnwick::store

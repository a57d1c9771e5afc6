/*
 * Stores and queries meta causal edges between two chunks. search_meta_edges picks one of four
 * statement texts by which filters are given, binds its unnumbered parameters in text order and
 * reads each row into a MetaEdgeRow. upsert_meta_edge looks for the live edge with the same ends
 * and relation, then rewrites it in place or inserts a new one. invalidate_meta_edge and
 * has_live_meta_edge each run one statement. Each public function checks out its own connection,
 * and optional booleans travel as NULL, 0 or 1.
 */
#include "core/store/meta_edges.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/store/errors.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {

namespace {

// Only live edges are selected. The filters append AND clauses to this WHERE, and the tail must
// come last.
constexpr std::string_view kSearchBase =
    "SELECT m.id, m.from_id, m.to_id, m.relation, m.pattern, m.confidence, m.discovered_at, "
    "m.valid_to, cf.text, ct.text, m.strata_count, m.strata, m.confounded, m.simpson "
    "FROM meta_causal_edges m JOIN chunks cf ON cf.id = m.from_id "
    "JOIN chunks ct ON ct.id = m.to_id WHERE m.valid_to IS NULL";
constexpr std::string_view kQueryFilter =
    " AND (m.pattern LIKE ? OR cf.text LIKE ? OR ct.text LIKE ?)";
constexpr std::string_view kTagFilter =
    " AND EXISTS (SELECT 1 FROM causal_edges ce WHERE ce.task_tag = ? "
    "AND (ce.from_id = m.from_id OR ce.from_id = m.to_id))";
constexpr std::string_view kSearchTail = " ORDER BY m.confidence DESC LIMIT ?";

// The four statement texts, by (query given, tag given); built from constants only.
const std::string& search_sql(bool query, bool tag) {
  // Built once on first use by thread-safe static initialization. Bit 0 of the index adds the
  // query filter and bit 1 the tag filter, so a query and a tag together take entry 3: base, query
  // filter, tag filter, tail.
  static const std::array<std::string, 4> kTexts = [] {
    std::array<std::string, 4> t;
    for (int i = 0; i < 4; ++i) {
      t[i] = std::string(kSearchBase);
      if (i & 1) t[i] += kQueryFilter;
      if (i & 2) t[i] += kTagFilter;
      t[i] += kSearchTail;
    }
    return t;
  }();
  return kTexts[(query ? 1 : 0) | (tag ? 2 : 0)];
}

Result<std::optional<bool>> get_opt_bool(const Statement& r, int i) {
  // NULL stays absent; any nonzero integer, 2 as well as 1, reads as true.
  TW_ASSIGN_OR_RETURN(auto v, r.get_opt_int64(i));
  if (!v) return std::optional<bool>();
  return std::optional<bool>(*v != 0);
}

Result<MetaEdgeRow> read_meta_row(const Statement& r) {
  MetaEdgeRow m;
  // These positions follow kSearchBase's select list; changing one means changing the other.
  TW_ASSIGN_OR_RETURN(m.id, r.get_int64(0));
  TW_ASSIGN_OR_RETURN(m.from_id, r.get_text(1));
  TW_ASSIGN_OR_RETURN(m.to_id, r.get_text(2));
  TW_ASSIGN_OR_RETURN(m.relation, r.get_text(3));
  TW_ASSIGN_OR_RETURN(m.pattern, r.get_opt_text(4));
  TW_ASSIGN_OR_RETURN(m.confidence, r.get_double(5));
  TW_ASSIGN_OR_RETURN(m.discovered_at, r.get_int64(6));
  TW_ASSIGN_OR_RETURN(m.valid_to, r.get_opt_int64(7));
  TW_ASSIGN_OR_RETURN(m.from_text, r.get_text(8));
  TW_ASSIGN_OR_RETURN(m.to_text, r.get_text(9));
  TW_ASSIGN_OR_RETURN(m.strata_count, r.get_opt_int64(10));
  TW_ASSIGN_OR_RETURN(m.strata, r.get_opt_text(11));
  TW_ASSIGN_OR_RETURN(m.confounded, get_opt_bool(r, 12));
  TW_ASSIGN_OR_RETURN(m.simpson, get_opt_bool(r, 13));
  return m;
}

void bind_opt_bool(Statement& stmt, int index, std::optional<bool> v) {
  if (v) {
    // An absent value binds NULL rather than 0, which keeps unknown apart from false.
    stmt.bind(index, *v ? 1 : 0);
  } else {
    stmt.bind_null(index);
  }
}

}  // namespace

Result<std::vector<MetaEdgeRow>> search_meta_edges(const CausalStore& store,
                                                   const std::optional<std::string>& query,
                                                   const std::optional<std::string>& task_tag,
                                                   int64_t limit) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare(search_sql(query.has_value(), task_tag.has_value())));
  // The "?" marks are numbered by their place in the text, so binds follow that order. With a
  // query and no tag, the three patterns take 1 to 3 and the limit takes 4; with neither, the
  // limit takes 1.
  int index = 1;
  if (query) {
    // One "%query%" pattern goes to the pattern column and to both chunk texts.
    const std::string like = "%" + *query + "%";
    for (int k = 0; k < 3; ++k) stmt->bind(index++, like);
  }
  if (task_tag) stmt->bind(index++, *task_tag);
  stmt->bind(index, limit);
  std::vector<MetaEdgeRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return query_failed(row.error());
    if (!*row) return out;
    auto meta = read_meta_row(*stmt);
    if (!meta.ok()) return query_failed(meta.error());
    out.push_back(std::move(*meta));
  }
}

Result<int64_t> upsert_meta_edge(const CausalStore& store, std::string_view from_id,
                                 std::string_view to_id, std::string_view relation,
                                 std::string_view pattern, double confidence,
                                 const std::optional<std::vector<std::string>>& strata,
                                 std::optional<bool> confounded, std::optional<bool> simpson) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  const int64_t now = clock::now_unix();
  std::optional<std::string> strata_text;
  std::optional<int64_t> strata_count;
  // Strata are encoded before any query runs, so a failed encoding touches nothing. {"a","b"}
  // becomes ["a","b"] with count 2, and absent strata leave both columns NULL.
  if (strata) {
    try {
      // nlohmann's dump throws when a string is not valid UTF-8.
      strata_text = nlohmann::json(*strata).dump();
    } catch (const nlohmann::json::exception& e) {
      return strata_encode_failed(e.what());
    }
    strata_count = static_cast<int64_t>(strata->size());
  }

  std::optional<int64_t> found;
  {
    // The lookup statement ends with this block, before any write statement is prepared.
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare("SELECT id FROM meta_causal_edges WHERE "
                                                 "from_id = ?1 AND to_id = ?2 AND relation = ?3 "
                                                 "AND valid_to IS NULL"));
    stmt->bind(1, from_id).bind(2, to_id).bind(3, relation);
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (row) {
      TW_ASSIGN_OR_RETURN(found, stmt->get_int64(0));
    }
  }
  if (found) {
    TW_ASSIGN_OR_RETURN(auto stmt,
                        conn->prepare("UPDATE meta_causal_edges SET confidence = ?1, pattern = "
                                      "?2, discovered_at = ?3, strata_count = ?4, strata = ?5, "
                                      "confounded = ?6, simpson = ?7 WHERE id = ?8"));
    // valid_from is left as it was, discovered_at moves to now, and the row keeps its id.
    stmt->bind(1, confidence).bind(2, pattern).bind(3, now).bind(4, strata_count);
    stmt->bind(5, strata_text);
    bind_opt_bool(*stmt, 6, confounded);
    bind_opt_bool(*stmt, 7, simpson);
    stmt->bind(8, *found);
    TW_TRY(stmt->run());
    return *found;
  }
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, "
                    "confidence, discovered_at, valid_from, strata_count, strata, confounded, "
                    "simpson) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  stmt->bind(1, from_id).bind(2, to_id).bind(3, relation).bind(4, pattern).bind(5, confidence);
  // A new edge starts with discovered_at and valid_from both set to the same now.
  stmt->bind(6, now).bind(7, now).bind(8, strata_count).bind(9, strata_text);
  bind_opt_bool(*stmt, 10, confounded);
  bind_opt_bool(*stmt, 11, simpson);
  TW_TRY(stmt->run());
  // The id comes from this connection's last insert, which is the row just written.
  return conn->last_insert_rowid();
}

Result<bool> invalidate_meta_edge(const CausalStore& store, int64_t id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare("UPDATE meta_causal_edges SET valid_to = ?1 "
                                               "WHERE id = ?2 AND valid_to IS NULL"));
  stmt->bind(1, clock::now_unix()).bind(2, id);
  TW_TRY(stmt->run());
  // changes() counts the rows of this update; the valid_to IS NULL guard makes a repeat call
  // return false.
  return conn->changes() > 0;
}

Result<bool> has_live_meta_edge(const CausalStore& store, std::string_view from_id,
                                std::string_view to_id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  // The unary pluses keep the planner on the first chunk's edges (off the valid_to index, under
  // which most rows are live).
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT EXISTS (SELECT 1 FROM meta_causal_edges WHERE "
                                    "from_id = ?1 AND +to_id = ?2 AND +valid_to IS NULL)"));
  stmt->bind(1, from_id).bind(2, to_id);
  // EXISTS always yields one row holding 0 or 1; the no-row branch only guards the step.
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return false;
  TW_ASSIGN_OR_RETURN(int64_t found, stmt->get_int64(0));
  return found != 0;
}

}  // namespace tarnwick::store

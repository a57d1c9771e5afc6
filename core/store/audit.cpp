/*
 * Scans live causal edges (valid_to IS NULL) one row at a time and groups them by task tag or by
 * decision text. Each row's stored or inferred outcome polarity becomes per-group counts.
 * PolarityOfRow runs the inference once per distinct outcome text, keying its cache by views into
 * a TextArena, so each text is copied only once. confidence_drift reads a count and two averages
 * inside one deferred transaction. The file also stamps an edge's review flag and reads recall
 * audit rows, parsing their JSON columns under a depth cap.
 */
#include "core/store/audit.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/store/transaction.hpp"

namespace tarnwick::store {

namespace {

// JSON nested deeper than this is read as null instead of being parsed.
constexpr size_t kMaxAuditJsonDepth = 128;

// Positive, negative, or absent for no polarity.
std::optional<Polarity> counted_polarity(const std::optional<std::string>& stored,
                                         std::string_view outcome) {
  // A stored value decides alone: only the exact texts "positive" and "negative" count, and any
  // other stored text means no polarity even where the outcome would infer one. Without a stored
  // value, an inferred value other than positive or negative is also dropped.
  if (!stored) {
    Polarity inferred = infer_outcome_polarity(outcome);
    if (inferred == Polarity::kPositive || inferred == Polarity::kNegative) return inferred;
    return std::nullopt;
  }
  if (*stored == "positive") return Polarity::kPositive;
  if (*stored == "negative") return Polarity::kNegative;
  return std::nullopt;
}

// is_transparent, together with std::equal_to<>, lets the maps be searched with a string_view, so
// a repeated text builds no std::string per row.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Texts copied into blocks that never move, so views of them stay valid for a whole scan.
class TextArena {
 public:
  // Texts over a quarter block (262,144 bytes) get their own string in a deque, whose emplace_back
  // never moves existing elements. Smaller ones are packed into 1 MiB blocks. With 900,000 bytes
  // used, a 200,000-byte text opens a new block, and the old block's tail stays unused. The
  // returned views live as long as the arena.
  std::string_view keep(std::string_view text) {
    if (text.size() > kBlock / 4) return big_.emplace_back(text);
    if (blocks_.empty() || used_ + text.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  std::deque<std::string> big_;
};

// The polarity of each row's outcome as counted_polarity gives it, the inference run once per
// distinct outcome text. The row's columns are checked as the scans read them.
class PolarityOfRow {
 public:
  // An error in the stored-polarity column fails the scan, and the outcome must be TEXT even when
  // a stored value makes it unused. Only unstored rows reach the cache, whose key is copied into
  // the arena so it outlives the row it was read from.
  Result<std::optional<Polarity>> operator()(const Statement& stmt, int stored_column,
                                             int outcome_column) {
    TW_ASSIGN_OR_RETURN(auto stored, stmt.get_opt_text(stored_column));
    if (stmt.column_type(outcome_column) != SQLITE_TEXT) {
      return stmt.get_text(outcome_column).error();
    }
    if (stored) return counted_polarity(stored, {});
    const std::string_view outcome = stmt.text_view_at(outcome_column);
    auto it = inferred_.find(outcome);
    if (it == inferred_.end()) {
      it = inferred_.emplace(arena_.keep(outcome), counted_polarity(std::nullopt, outcome)).first;
    }
    return it->second;
  }

 private:
  TextArena arena_;
  std::unordered_map<std::string_view, std::optional<Polarity>, TextHash, std::equal_to<>>
      inferred_;
};

// Each parse event reports its depth; the first one past kMaxAuditJsonDepth sets too_deep, and
// every later event is refused. Malformed text yields a discarded value, since exceptions are off;
// both cases return null.
nlohmann::json parse_or_null(std::string_view text) {
  bool too_deep = false;
  auto within_depth = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (static_cast<size_t>(depth) > kMaxAuditJsonDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json v = nlohmann::json::parse(text, within_depth, /*allow_exceptions=*/false);
  if (too_deep || v.is_discarded()) return nullptr;
  return v;
}

// The window is bound to ?1. AVG over no rows, or over only NULL confidences, is SQL NULL, which
// reaches the caller as an empty optional.
Result<std::optional<double>> single_average(Connection& conn, std::string_view sql,
                                             int64_t window) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  stmt->bind(1, window);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return db_error("Query returned no rows");
  return stmt->get_opt_double(0);
}

}  // namespace

// The WHERE tests only the id, so edges that are no longer valid are flagged too.
Status set_bias_flag(const CausalStore& store, int64_t edge_id, std::string_view flag) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("UPDATE causal_edges SET bias_flag = ?1 WHERE id = ?2"));
  stmt->bind(1, flag).bind(2, edge_id);
  return stmt->run();
}

Result<std::vector<TaskPolaritySkew>> polarity_skew_by_task(const CausalStore& store,
                                                            uint64_t min_polarized,
                                                            double min_ratio) {
  struct Group {
    TaskPolaritySkew skew;
    uint64_t positive = 0;
    uint64_t negative = 0;
  };
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT ce.task_tag, ce.outcome_polarity, ct.text, ce.id "
                                    "FROM causal_edges ce JOIN chunks ct ON ct.id = ce.to_id "
                                    "WHERE ce.valid_to IS NULL AND ce.task_tag IS NOT NULL"));
  std::vector<Group> groups;  // in first-seen order
  // Keys are owned strings, since a tag view lasts only for its row; lookup by view avoids a copy
  // for tags already seen.
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> group_of;
  PolarityOfRow polarity_of;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    if (stmt->column_type(0) != SQLITE_TEXT) return stmt->get_text(0).error();
    const std::string_view tag = stmt->text_view_at(0);
    TW_ASSIGN_OR_RETURN(auto polarity, polarity_of(*stmt, 1, 2));
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(3));
    auto it = group_of.find(tag);
    if (it == group_of.end()) {
      it = group_of.emplace(std::string(tag), groups.size()).first;
      groups.emplace_back().skew.task_tag = it->first;
    }
    Group& g = groups[it->second];
    g.skew.edge_ids.push_back(id);
    // Rows without polarity still join their tag's edge_ids but add to neither count.
    if (polarity == Polarity::kPositive) ++g.positive;
    if (polarity == Polarity::kNegative) ++g.negative;
  }
  std::vector<TaskPolaritySkew> out;
  for (Group& g : groups) {
    const uint64_t polarized = g.positive + g.negative;
    // With 7 positive and 3 negative, polarized is 10 and ratio 0.7. With none polarized, 0/0 is
    // NaN.
    const double ratio = static_cast<double>(std::max(g.positive, g.negative)) /
                         static_cast<double>(polarized);  // NaN without polarized edges
    // The negated comparison drops NaN groups even when min_polarized is 0.
    if (polarized < min_polarized || !(ratio >= min_ratio)) continue;
    g.skew.polarized = polarized;
    g.skew.dominant_ratio = ratio;
    // A tie such as 5 against 5 gives ratio 0.5 and counts as positive.
    g.skew.dominant_positive = g.positive >= g.negative;
    out.push_back(std::move(g.skew));
  }
  // The stable sort keeps first-seen order among equal ratios.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.dominant_ratio > b.dominant_ratio;
  });
  return out;
}

Result<std::vector<LowVarianceDecision>> low_variance_decisions(const CausalStore& store,
                                                                uint64_t min_repetitions) {
  // Per distinct decision text (kept once, in an arena) its count and polarity; the edge ids
  // are gathered afterwards for the decisions that qualify only.
  struct Group {
    std::string_view text;
    uint64_t repetitions = 0;
    Polarity polarity = Polarity::kPositive;
    bool varied = false;
    uint32_t slot = 0;  // in the output, for qualifying groups
  };
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT cf.text, ce.outcome_polarity, ct.text, ce.id "
                                    "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
                                    "JOIN chunks ct ON ct.id = ce.to_id "
                                    "WHERE ce.valid_to IS NULL"));
  TextArena texts;
  std::vector<Group> groups;  // in first-seen order
  std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>> group_of;
  std::vector<std::pair<uint32_t, int64_t>> rows;  // group, edge id
  PolarityOfRow polarity_of;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    if (stmt->column_type(0) != SQLITE_TEXT) return stmt->get_text(0).error();
    const std::string_view decision = stmt->text_view_at(0);
    TW_ASSIGN_OR_RETURN(auto polarity, polarity_of(*stmt, 1, 2));
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(3));
    // Edges without polarity are neither counted nor listed. polarity_of has already run, so a bad
    // column still fails the scan.
    if (!polarity) continue;
    auto it = group_of.find(decision);
    if (it == group_of.end()) {
      // The decision text is copied once; the map key and Group::text view the same bytes.
      const std::string_view kept = texts.keep(decision);
      it = group_of.emplace(kept, static_cast<uint32_t>(groups.size())).first;
      groups.emplace_back().text = kept;
    }
    Group& g = groups[it->second];
    // The first polarized row fixes the group's polarity, and a later different one marks it
    // varied for good: positive, positive, negative is dropped.
    if (g.repetitions == 0) {
      g.polarity = *polarity;
    } else if (g.polarity != *polarity) {
      g.varied = true;
    }
    ++g.repetitions;
    // Every edge is remembered with its group, so ids can be copied out afterwards for qualifying
    // groups only.
    rows.emplace_back(it->second, id);
  }
  std::vector<LowVarianceDecision> out;
  for (Group& g : groups) {
    if (g.varied || g.repetitions < min_repetitions) continue;
    // slot is 1-based, so its default 0 marks a group left out of the output.
    g.slot = static_cast<uint32_t>(out.size()) + 1;
    LowVarianceDecision& d = out.emplace_back();
    d.decision_text = std::string(g.text);
    d.polarity = g.polarity;
    d.repetitions = g.repetitions;
    // Exactly one id per repetition is appended below, so this reserve is the final size.
    d.edge_ids.reserve(g.repetitions);
  }
  // rows is in scan order, so each decision's edge_ids keep that order.
  for (const auto& [group, id] : rows) {
    if (groups[group].slot) out[groups[group].slot - 1].edge_ids.push_back(id);
  }
  // The stable sort keeps first-seen order among equal repetition counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.repetitions > b.repetitions; });
  return out;
}

Result<std::optional<ConfidenceDrift>> confidence_drift(const CausalStore& store, int64_t window,
                                                        double min_delta) {
  if (window <= 0) return std::optional<ConfidenceDrift>();
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  // One snapshot for the count and both averages, so a concurrent write cannot split them.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  int64_t count = 0;
  {
    TW_ASSIGN_OR_RETURN(auto stmt,
                        conn->prepare("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL"));
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return db_error("Query returned no rows");
    TW_ASSIGN_OR_RETURN(count, stmt->get_int64(0));
  }
  // At least one older edge must exist: 50 live edges with a window of 50 give no drift.
  if (count <= window) return std::optional<ConfidenceDrift>();
  TW_ASSIGN_OR_RETURN(auto recent,
                      single_average(*conn,
                                     "SELECT AVG(confidence) FROM (SELECT confidence FROM "
                                     "causal_edges WHERE valid_to IS NULL ORDER BY id DESC "
                                     "LIMIT ?1)",
                                     window));
  // In SQLite, LIMIT -1 means no limit, so the OFFSET skips the window's newest edges and averages
  // all the rest.
  TW_ASSIGN_OR_RETURN(auto older,
                      single_average(*conn,
                                     "SELECT AVG(confidence) FROM (SELECT confidence FROM "
                                     "causal_edges WHERE valid_to IS NULL ORDER BY id DESC "
                                     "LIMIT -1 OFFSET ?1)",
                                     window));
  TW_TRY(tx.commit());
  if (!recent || !older) return std::optional<ConfidenceDrift>();
  const double delta = *recent - *older;
  // With recent 0.8 and older 0.6, delta is 0.2; a min_delta of 0.25 then reports nothing.
  if (min_delta > std::fabs(delta)) return std::optional<ConfidenceDrift>();
  return std::optional<ConfidenceDrift>(ConfidenceDrift{window, *recent, *older, delta});
}

// Columns are read by position in the documented SELECT order. A failing read returns at once and
// drops the rows collected so far.
Result<std::vector<RecallAuditRow>> collect_recall_audit_rows(Statement& stmt) {
  std::vector<RecallAuditRow> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    RecallAuditRow r;
    TW_ASSIGN_OR_RETURN(r.id, stmt.get_int64(0));
    TW_ASSIGN_OR_RETURN(r.created_at, stmt.get_int64(1));
    TW_ASSIGN_OR_RETURN(r.query, stmt.get_text(2));
    TW_ASSIGN_OR_RETURN(r.task_tag, stmt.get_opt_text(3));
    TW_ASSIGN_OR_RETURN(r.server, stmt.get_text(4));
    TW_ASSIGN_OR_RETURN(r.mode, stmt.get_text(5));
    TW_ASSIGN_OR_RETURN(std::string seeds, stmt.get_text(6));
    TW_ASSIGN_OR_RETURN(r.activated_nodes, stmt.get_int64(7));
    TW_ASSIGN_OR_RETURN(r.max_hop, stmt.get_int64(8));
    TW_ASSIGN_OR_RETURN(std::string results, stmt.get_text(9));
    TW_ASSIGN_OR_RETURN(r.latency_ms, stmt.get_double(10));
    TW_ASSIGN_OR_RETURN(r.result_count, stmt.get_int64(11));
    // Text that is not JSON, or that nests too deep, becomes null instead of failing the row.
    r.seeds_json = parse_or_null(seeds);
    r.results_json = parse_or_null(results);
    out.push_back(std::move(r));
  }
}

}  // namespace tarnwick::store

#include "core/store/audit.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/store/transaction.hpp"

namespace tarnwick::store {

namespace {

constexpr size_t kMaxAuditJsonDepth = 128;

// Positive, negative, or absent for no polarity.
std::optional<Polarity> counted_polarity(const std::optional<std::string>& stored,
                                         std::string_view outcome) {
  if (!stored) {
    Polarity inferred = infer_outcome_polarity(outcome);
    if (inferred == Polarity::kPositive || inferred == Polarity::kNegative) return inferred;
    return std::nullopt;
  }
  if (*stored == "positive") return Polarity::kPositive;
  if (*stored == "negative") return Polarity::kNegative;
  return std::nullopt;
}

// Groups in first-seen order, found by key.
template <class Group>
struct Groups {
  std::vector<Group> items;
  std::unordered_map<std::string, size_t> index;
  Group& at(const std::string& key) {
    auto [it, fresh] = index.emplace(key, items.size());
    if (fresh) items.emplace_back();
    return items[it->second];
  }
};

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

Result<std::optional<double>> single_average(Connection& conn, std::string_view sql,
                                             int64_t window) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  stmt->bind(1, window);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return db_error("Query returned no rows");
  return stmt->get_opt_double(0);
}

}  // namespace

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
  Groups<Group> groups;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(std::string tag, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(auto stored, stmt->get_opt_text(1));
    TW_ASSIGN_OR_RETURN(std::string outcome, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(3));
    Group& g = groups.at(tag);
    if (g.skew.edge_ids.empty()) g.skew.task_tag = tag;
    g.skew.edge_ids.push_back(id);
    auto polarity = counted_polarity(stored, outcome);
    if (polarity == Polarity::kPositive) ++g.positive;
    if (polarity == Polarity::kNegative) ++g.negative;
  }
  std::vector<TaskPolaritySkew> out;
  for (Group& g : groups.items) {
    const uint64_t polarized = g.positive + g.negative;
    const double ratio = static_cast<double>(std::max(g.positive, g.negative)) /
                         static_cast<double>(polarized);  // NaN without polarized edges
    if (polarized < min_polarized || !(ratio >= min_ratio)) continue;
    g.skew.polarized = polarized;
    g.skew.dominant_ratio = ratio;
    g.skew.dominant_positive = g.positive >= g.negative;
    out.push_back(std::move(g.skew));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.dominant_ratio > b.dominant_ratio;
  });
  return out;
}

Result<std::vector<LowVarianceDecision>> low_variance_decisions(const CausalStore& store,
                                                                uint64_t min_repetitions) {
  struct Group {
    LowVarianceDecision decision;
    bool varied = false;
  };
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT cf.text, ce.outcome_polarity, ct.text, ce.id "
                                    "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
                                    "JOIN chunks ct ON ct.id = ce.to_id "
                                    "WHERE ce.valid_to IS NULL"));
  Groups<Group> groups;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(std::string decision, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(auto stored, stmt->get_opt_text(1));
    TW_ASSIGN_OR_RETURN(std::string outcome, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(3));
    auto polarity = counted_polarity(stored, outcome);
    if (!polarity) continue;
    Group& g = groups.at(decision);
    if (g.decision.repetitions == 0) {
      g.decision.decision_text = decision;
      g.decision.polarity = *polarity;
    } else if (g.decision.polarity != *polarity) {
      g.varied = true;
    }
    g.decision.edge_ids.push_back(id);
    ++g.decision.repetitions;
  }
  std::vector<LowVarianceDecision> out;
  for (Group& g : groups.items) {
    if (!g.varied && g.decision.repetitions >= min_repetitions) {
      out.push_back(std::move(g.decision));
    }
  }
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
  if (count <= window) return std::optional<ConfidenceDrift>();
  TW_ASSIGN_OR_RETURN(auto recent,
                      single_average(*conn,
                                     "SELECT AVG(confidence) FROM (SELECT confidence FROM "
                                     "causal_edges WHERE valid_to IS NULL ORDER BY id DESC "
                                     "LIMIT ?1)",
                                     window));
  TW_ASSIGN_OR_RETURN(auto older,
                      single_average(*conn,
                                     "SELECT AVG(confidence) FROM (SELECT confidence FROM "
                                     "causal_edges WHERE valid_to IS NULL ORDER BY id DESC "
                                     "LIMIT -1 OFFSET ?1)",
                                     window));
  TW_TRY(tx.commit());
  if (!recent || !older) return std::optional<ConfidenceDrift>();
  const double delta = *recent - *older;
  if (min_delta > std::fabs(delta)) return std::optional<ConfidenceDrift>();
  return std::optional<ConfidenceDrift>(ConfidenceDrift{window, *recent, *older, delta});
}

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
    r.seeds_json = parse_or_null(seeds);
    r.results_json = parse_or_null(results);
    out.push_back(std::move(r));
  }
}

}  // namespace tarnwick::store

#include "core/memory/ops/record_decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/config/config.hpp"
#include "core/embed/shared.hpp"
#include "core/llm/client.hpp"
#include "core/llm/judges.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/probe.hpp"
#include "core/memory/ops/common.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/decisions.hpp"
#include "core/store/edges.hpp"
#include "core/store/polarity.hpp"
#include "core/store/vector_cache.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

constexpr double kContradictionCosine = 0.85;

constexpr std::string_view kOpenPredictions =
    "SELECT id, verdict, option_a, option_b FROM pending_predictions "
    "WHERE resolved_at IS NULL AND (option_a = ?1 OR option_b = ?2)";
constexpr std::string_view kResolvePrediction =
    "UPDATE pending_predictions "
    "SET resolved_at = ?2, resolved_option = ?3, actual_polarity = ?4, correct = ?5 "
    "WHERE id = ?1 AND resolved_at IS NULL";
// The row of a candidate the vectors put at the threshold or above.
constexpr std::string_view kContradictionCandidate =
    "SELECT cf.text, ct.text, ce.outcome_polarity, ce.from_id, ce.to_id FROM causal_edges ce "
    "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
    "WHERE ce.id = ?1 AND ce.valid_to IS NULL";
constexpr std::string_view kRetireEdge = "UPDATE causal_edges SET valid_to = ?1 WHERE id = ?2";

struct OpenRow {
  int64_t id = 0;
  std::string verdict;
  std::string option_a;
};

// 1, 0 or none for a prediction resolved by recording `option` with `polarity`.
std::optional<int64_t> prediction_correct(std::string_view verdict, bool recorded_a,
                                          std::string_view polarity) {
  if (verdict == "no_difference") return std::nullopt;
  const bool preferred_recorded = (verdict == "prefer_a") == recorded_a;
  if (polarity == "positive") return preferred_recorded ? 1 : 0;
  if (polarity == "negative") return preferred_recorded ? 0 : 1;
  return std::nullopt;
}

// Resolves the open predictions naming this decision; the number of rows actually resolved.
Result<size_t> resolve_predictions(const store::CausalStore& store, std::string_view decision,
                                   std::string_view polarity) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  const int64_t now = clock::now_unix();
  std::vector<OpenRow> rows;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kOpenPredictions));
    stmt->bind(1, decision).bind(2, decision);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool has_row, stmt->step());
      if (!has_row) break;
      OpenRow row;
      TW_ASSIGN_OR_RETURN(row.id, stmt->get_int64(0));
      TW_ASSIGN_OR_RETURN(row.verdict, stmt->get_text(1));
      TW_ASSIGN_OR_RETURN(row.option_a, stmt->get_text(2));
      rows.push_back(std::move(row));
    }
  }
  size_t resolved = 0;
  for (const OpenRow& row : rows) {
    const bool recorded_a = row.option_a == decision;
    TW_ASSIGN_OR_RETURN(auto update, conn->prepare(kResolvePrediction));
    update->bind(1, row.id)
        .bind(2, now)
        .bind(3, recorded_a ? "a" : "b")
        .bind(4, polarity)
        .bind(5, prediction_correct(row.verdict, recorded_a, polarity));
    TW_TRY(update->run());
    // A concurrent recording may have resolved the row first; only this call's changes count.
    if (conn->changes() > 0) ++resolved;
  }
  return resolved;
}

// Retires live negative edges of other decisions whose vectors nearly match the new one. The
// cosines come from the store's vector copies of the live edges whose outcome counts as
// negative (with a well-formed vector and both chunk rows); rows are read only for the edges at
// the threshold or above, and are checked again, as the copies may be older than the rows.
// `own`, the edge just recorded, is passed over without reading its row: its cause is this
// decision's own chunk. The cached graph follows each retirement.
Status contradiction_pass(Memory& memory, std::string_view decision, const embed::Vector& vector,
                          int64_t own) {
  const store::CausalStore& store = memory.store;
  TW_ASSIGN_OR_RETURN(auto set, store::VectorCache::of(store)->live_negative_edges());
  std::vector<int64_t> near;
  for (const auto& [pos, cosine] : set->at_least(vector, kContradictionCosine)) {
    const auto& edge = (*set)[pos];
    if (edge->joined && edge->id != own) near.push_back(edge->id);
  }
  if (near.empty()) return ok_status();  // the usual case: nothing to read or retire

  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  const int64_t now = clock::now_unix();
  struct Retired {
    int64_t id;
    std::string from_id;
    std::string to_id;
  };
  std::vector<Retired> retire;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kContradictionCandidate));
    for (const int64_t id : near) {
      stmt->reset();
      stmt->bind(1, id);
      TW_ASSIGN_OR_RETURN(bool has_row, stmt->step());
      if (!has_row) continue;
      TW_ASSIGN_OR_RETURN(std::string cause, stmt->get_text(0));
      if (cause == decision) continue;
      TW_ASSIGN_OR_RETURN(std::string outcome, stmt->get_text(1));
      TW_ASSIGN_OR_RETURN(auto polarity, stmt->get_opt_text(2));
      if (store::counts_as_negative(polarity, outcome)) {
        retire.push_back(
            {id, std::string(stmt->text_view_at(3)), std::string(stmt->text_view_at(4))});
      }
    }
    stmt->reset();
  }
  for (const Retired& r : retire) {
    TW_ASSIGN_OR_RETURN(auto update, conn->prepare(kRetireEdge));
    update->bind(1, now).bind(2, r.id);
    TW_TRY(update->run());
    retire_edge_in_graph(memory, {r.id, r.from_id, r.to_id});
  }
  return ok_status();
}

// Whether the edge row's checks accept this relation and polarity, so that the write can fail
// only on the store itself (a full disk, a lock held past the busy timeout).
bool row_checks_pass(std::string_view relation, std::string_view polarity) {
  static constexpr std::string_view kRelations[] = {"caused", "enabled", "prevented", "no_effect",
                                                    "co_occurrence"};
  static constexpr std::string_view kPolarities[] = {"positive", "negative", "mixed",
                                                     "neutral"};
  return std::find(std::begin(kRelations), std::end(kRelations), relation) !=
             std::end(kRelations) &&
         std::find(std::begin(kPolarities), std::end(kPolarities), polarity) !=
             std::end(kPolarities);
}

std::string influence_notice(const std::vector<int64_t>& given, const std::vector<int64_t>& kept) {
  std::string notice = kept.empty() ? std::string("\n🔗 Influenced by: none recorded")
                                    : "\n🔗 Influenced by: " + join_edge_ids(kept);
  std::unordered_set<int64_t> kept_set(kept.begin(), kept.end());
  std::unordered_set<int64_t> listed;
  std::vector<int64_t> skipped;
  for (int64_t id : given) {
    if (!kept_set.count(id) && listed.insert(id).second) skipped.push_back(id);
  }
  if (!skipped.empty())
    notice += fmt::format(" (skipped unknown id(s): {})", join_edge_ids(skipped));
  return notice;
}

std::string record(Memory& memory, std::string_view decision, std::string_view outcome,
                   std::string_view relation, std::string_view task_tag,
                   std::optional<std::string_view> confidence_source,
                   std::optional<std::string_view> context,
                   const std::optional<std::vector<int64_t>>& influenced_by) {
  const SourceConfidence source = confidence_for_source(confidence_source);
  const std::string polarity = judge_outcome_polarity(decision, outcome);

  // The embeddings request does not depend on the write, so it goes out first and the write,
  // the graph and the predictions are done while the endpoint answers. Its vector is used at
  // the same point as before. A row its checks would refuse is written first, as before, so a
  // refused edge sends no request.
  const std::string vector_text = fmt::format("{} {}", decision, outcome);
  std::optional<embed::PendingEmbedding> embedding;
  if (row_checks_pass(relation, polarity)) embedding.emplace(embed::start_embed_text(vector_text));

  auto written = store::record_decision_full(memory.store, decision, outcome, relation,
                                             source.confidence, task_tag, source.label,
                                             clock::now_unix(), polarity, context, influenced_by);
  if (!written.ok()) return "❌ Failed to record: " + written.error().message();
  const int64_t edge_id = written->edge_id;
  // Retirements first: the new edge may join the same two chunks as one it retired.
  for (const auto& retired : written->retired) retire_edge_in_graph(memory, retired);

  std::vector<int64_t> kept;
  if (auto edge = store::get_edge(memory.store, edge_id); edge.ok() && *edge) {
    if ((*edge)->influenced_by) kept = *(*edge)->influenced_by;
    if (apply_edge_to_graph(memory, **edge) && !(*edge)->valid_to) note_own_edge(memory, edge_id);
  }
  // The keyword index takes the new edge now, a few microseconds, rather than a later query
  // folding every write since the one before it.
  (void)store::fold_causal_bm25_changes(memory.store);

  std::string resolution;
  if (auto resolved = resolve_predictions(memory.store, decision, polarity);
      resolved.ok() && *resolved > 0) {
    resolution = fmt::format(
        "\n📐 Resolved {} pending prediction(s) about this decision — see prediction_report.",
        *resolved);
  }

  auto vector = embedding ? embedding->finish() : embed_text_blocking(vector_text);
  if (vector.ok() && *vector) {
    (void)store::upsert_edge_embedding(memory.store, edge_id, "shared", **vector);
    // Only a positive outcome can retire anything, so other polarities skip the scan.
    if (polarity == "positive") {
      (void)contradiction_pass(memory, decision, **vector, edge_id);
    }
  }

  const std::string notice = influenced_by && !influenced_by->empty()
                                 ? influence_notice(*influenced_by, kept)
                                 : std::string();

  return fmt::format("✅ Recorded: [{}] {} →({})→ {} (confidence: {}, id: {}){}{}", task_tag,
                     unicode::ellipsize(decision, 60), relation, unicode::ellipsize(outcome, 60),
                     numfmt::fixed(source.confidence, 2), edge_id, resolution, notice);
}

}  // namespace

SourceConfidence confidence_for_source(std::optional<std::string_view> confidence_source) {
  if (!confidence_source) return {"llm_inferred", 0.6};
  const std::string_view s = *confidence_source;
  if (s == "rule") return {"rule", 0.7};
  if (s == "user_feedback") return {"user_feedback", 0.95};
  if (s == "temporal") return {"temporal", 0.4};
  return {std::string(s), 0.6};
}

std::string judge_outcome_polarity(std::string_view decision, std::string_view outcome) {
  if (!config::env_text("TARNWICK_NO_LLM_POLARITY")) {
    if (auto config = llm::config_from_env()) {
      auto judged = block_on([&] { return llm::judge_polarity(*config, decision, outcome); });
      if (judged.ok()) return std::move(*judged);
    }
  }
  return std::string(store::polarity_text(store::infer_outcome_polarity(outcome)));
}

std::string record_decision(Memory& memory, std::string_view decision, std::string_view outcome,
                            std::string_view relation, std::string_view task_tag,
                            std::optional<std::string_view> confidence_source,
                            std::optional<std::string_view> context,
                            const std::optional<std::vector<int64_t>>& influenced_by) {
  std::string answer = answer_or("❌ Failed to record: ", [&] {
    return record(memory, decision, outcome, relation, task_tag, confidence_source, context,
                  influenced_by);
  });
  count_change(memory);
  return answer;
}

}  // namespace tarnwick::memory

/*
 * Runs one consolidation cycle over a store in a fixed order of stages, filling a
 * ConsolidationReport and writing a progress line after each stage. Stage 0 measures the token
 * diversity of the newest chunks and ends the cycle early when it is below min_diversity. Stage 1
 * scores the live edges by salience; its replay set then feeds the q-value reinforcement, the
 * confidence decay and the last-access stamping. The meta-edge snapshot is taken before mining and
 * handed to the transfer stage. An error in any stage ends the cycle, and the writes of earlier
 * stages stay.
 */
#include "core/consolidate/stages/cycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/consolidate/stages/bias_audit.hpp"
#include "core/consolidate/stages/contradictions.hpp"
#include "core/consolidate/stages/merge.hpp"
#include "core/consolidate/stages/q_graph.hpp"
#include "core/consolidate/stages/transfer.hpp"
#include "core/llm/client.hpp"
#include "core/memory/ops/resolve_updates.hpp"
#include "core/patterns/mine.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/decay.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/polarity.hpp"
#include "core/store/write_batch.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::consolidate::stages {
namespace {

constexpr int64_t kDiversityChunks = 64;
// Length of the reactivation list kept in the report.
constexpr size_t kReactivationKept = 20;

// Flushed after each line, so progress appears as each stage finishes.
void say(std::ostream& progress, const std::string& line) {
  progress << line << '\n';
  progress.flush();
}

// Normalised Shannon entropy of the token frequencies of the newest chunks.
Result<double> recent_diversity(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT text FROM chunks ORDER BY created_at DESC LIMIT ?1"));
  stmt->bind(1, kDiversityChunks);
  std::unordered_map<std::string, uint64_t> counts;
  uint64_t total = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) break;
    auto text = stmt->get_text(0);
    if (!text.ok()) return store::query_failed(text.error());
    for (std::string& t : tokenizer::tokenize(*text, false)) {
      ++counts[std::move(t)];
      ++total;
    }
  }
  // No tokens, or a single distinct token, gives 0; this also avoids dividing by log(1) = 0.
  if (total == 0 || counts.size() <= 1) return 0.0;
  double entropy = 0.0;
  for (const auto& [token, count] : counts) {
    const double p = static_cast<double>(count) / static_cast<double>(total);
    entropy -= p * std::log(p);
  }
  // Dividing by the log of the number of distinct tokens scales the result to 0..1. For example,
  // tokens a,a,b,b give ln2/ln2 = 1, while a,a,a,b give (0.216 + 0.347) / 0.693 ≈ 0.81.
  return entropy / std::log(static_cast<double>(counts.size()));
}

// chunk_ends holds the from and to ids of replay-protected edges only, for reinforce().
struct Salience {
  size_t scored = 0;                       // live edges scored
  std::vector<ReactivationEntry> entries;  // the most salient, at most kReactivationKept
  store::ReplaySet replay;
  std::unordered_map<int64_t, std::pair<std::string, std::string>> chunk_ends;  // replay only
};

// Bit flags recorded for each scored edge; entry_for turns them into the report's reason texts.
enum Reason : uint8_t {
  kFailed = 1,
  kUserFeedback = 2,
  kContradicted = 4,
  kRecentlyAccessed = 8,
  kReplayProtected = 16,
};

struct Scored {
  int64_t id = 0;
  double salience = 0.0;
  uint32_t index = 0;
  uint8_t reasons = 0;
};

ReactivationEntry entry_for(const store::EdgeRow& e, const Scored& scored) {
  ReactivationEntry entry;
  entry.edge_id = e.id;
  entry.decision_text = e.decision;
  entry.salience = scored.salience;
  entry.reasons.push_back(fmt::format("base confidence {}", numfmt::fixed(e.confidence, 2)));
  if (scored.reasons & kFailed) entry.reasons.emplace_back("outcome failed (+0.5)");
  if (scored.reasons & kUserFeedback) entry.reasons.emplace_back("user feedback (+0.3)");
  if (scored.reasons & kContradicted) entry.reasons.emplace_back("contradicted elsewhere (+0.2)");
  if (scored.reasons & kRecentlyAccessed) entry.reasons.emplace_back("recently accessed (+0.2)");
  if (scored.reasons & kReplayProtected) {
    entry.reasons.emplace_back("replay-protected (half decay, lenient GC)");
  }
  return entry;
}

Result<Salience> score_edges(const store::CausalStore& store, const ConsolidationSettings& s,
                             int64_t now) {
  TW_ASSIGN_OR_RETURN(const std::vector<store::EdgeRow> edges, store::list_valid_edges(store));
  std::vector<bool> negative(edges.size());
  // The keys view the outcome strings inside edges, which outlive the map, so each distinct
  // outcome text is classified only once.
  std::unordered_map<std::string_view, bool> negative_text;  // outcome texts repeat
  for (size_t i = 0; i < edges.size(); ++i) {
    auto [it, added] = negative_text.try_emplace(edges[i].outcome, false);
    if (added) {
      it->second =
          store::infer_outcome_polarity(edges[i].outcome) == store::Polarity::kNegative;
    }
    negative[i] = it->second;
  }
  std::vector<std::string_view> decisions;
  decisions.reserve(edges.size());
  for (const store::EdgeRow& e : edges) decisions.emplace_back(e.decision);
  const std::vector<bool> contradicted =
      contradiction_flags(decisions, negative, s.similarity_threshold);
  // The access window in seconds; for example, 7 days gives 604800.
  const int64_t window = static_cast<int64_t>(s.access_window_days) * 86400;
  Salience out;
  out.scored = edges.size();
  std::vector<Scored> scored(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const store::EdgeRow& e = edges[i];
    Scored& sc = scored[i];
    sc.id = e.id;
    sc.index = static_cast<uint32_t>(i);
    double salience = e.confidence;
    if (negative[i]) {
      salience += 0.5;
      sc.reasons |= kFailed;
    }
    if (e.discovered_by == "user_feedback") {
      salience += 0.3;
      sc.reasons |= kUserFeedback;
    }
    if (contradicted[i]) {
      salience += 0.2;
      sc.reasons |= kContradicted;
    }
    // An edge that was never accessed gets no bonus.
    if (e.last_accessed_at && now - *e.last_accessed_at <= window) {
      salience += 0.2;
      sc.reasons |= kRecentlyAccessed;
    }
    // For example, confidence 0.6 with a failed outcome and a contradiction scores 0.6 + 0.5 + 0.2
    // = 1.3. That score is protected under any replay_threshold of 1.3 or less.
    if (salience >= s.replay_threshold) {
      sc.reasons |= kReplayProtected;
      out.replay.insert(e.id);
      out.chunk_ends.emplace(e.id, std::make_pair(e.from_id, e.to_id));
    }
    sc.salience = salience;
  }
  // Highest salience first, with ties broken by ascending id.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.salience > b.salience) return true;
    if (b.salience > a.salience) return false;
    return a.id < b.id;
  });
  // scored was reordered, so each entry is built from the edge at the index it recorded.
  const size_t kept = std::min(scored.size(), kReactivationKept);
  for (size_t k = 0; k < kept; ++k) {
    out.entries.push_back(entry_for(edges[scored[k].index], scored[k]));
  }
  return out;
}

// Reinforces the q-values of the replay-protected edges' chunks; the number of decision chunks
// updated. An unloadable graph gives no updates.
Result<uint64_t> reinforce(const store::CausalStore& store, const ConsolidationSettings& s,
                           bool dry_run, const Salience& salience) {
  // An empty replay set returns 0 without loading the graph.
  if (salience.replay.empty()) return uint64_t{0};
  auto graph = QGraph::load(store);
  // A load error is dropped here rather than ending the cycle.
  if (!graph.ok()) return uint64_t{0};
  const auto rate = static_cast<float>(s.q_learning_rate);
  const auto discount = static_cast<float>(s.q_discount);
  uint64_t updates = 0;
  for (int64_t id : salience.replay) {
    auto ends = salience.chunk_ends.find(id);
    if (ends == salience.chunk_ends.end()) continue;
    // Both ends of each replay edge are updated, but only an update of the from end is counted.
    if (graph->update_q_value(ends->second.first, rate, discount)) ++updates;
    graph->update_q_value(ends->second.second, rate, discount);
  }
  // In a dry run the updated graph is not persisted, but the count is still returned.
  if (!dry_run) TW_TRY(graph->persist(store));
  return updates;
}

Status supersede(const store::CausalStore& store, const ConsolidationSettings& s, bool dry_run,
                 ConsolidationReport& report, std::ostream& progress) {
  TW_ASSIGN_OR_RETURN(auto outcome,
                      memory::run_supersession_pass(store, s.supersession_max_pairs, dry_run,
                                                    llm::config_from_env(),
                                                    s.supersede_mark_only));
  // With no outcome, the report keeps its default supersession count.
  if (!outcome) return ok_status();
  report.supersessions_retired = outcome->superseded;
  if (outcome->failed > 0) {
    // An outage must not read as "0 lesson(s) retired".
    say(progress, fmt::format("⚠️ supersession: {} of {} LLM judgement(s) failed",
                              outcome->failed, outcome->judged));
  }
  return ok_status();
}

// Maps each live meta edge's id to its discovered_at.
Result<MetaSnapshot> meta_snapshot(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT id, discovered_at FROM meta_causal_edges WHERE valid_to IS NULL"));
  MetaSnapshot out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) return out;
    auto id = stmt->get_int64(0);
    auto at = stmt->get_int64(1);
    if (!id.ok()) return store::query_failed(id.error());
    if (!at.ok()) return store::query_failed(at.error());
    out[*id] = *at;
  }
}

}  // namespace

Result<ConsolidationReport> run_cycle(const store::CausalStore& store,
                                      const ConsolidationSettings& settings, bool dry_run,
                                      int64_t now, std::ostream& progress) {
  ConsolidationReport report;
  report.dry_run = dry_run;

  TW_ASSIGN_OR_RETURN(report.diversity, recent_diversity(store));
  say(progress,
      fmt::format("[consolidate] stage 0 done (diversity {})", numfmt::fixed(report.diversity, 2)));
  // Only a diversity strictly below min_diversity skips the cycle; the report's later fields then
  // keep their defaults.
  if (settings.min_diversity > report.diversity) {
    report.skipped = true;
    return report;
  }

  TW_ASSIGN_OR_RETURN(Salience salience, score_edges(store, settings, now));
  say(progress, fmt::format("[consolidate] stage 1 done ({} edges scored)", salience.scored));
  // Only the entries are moved out; salience.replay is still read by the reinforcement, decay and
  // stamping steps.
  report.reactivated = std::move(salience.entries);

  TW_ASSIGN_OR_RETURN(report.q_updates, reinforce(store, settings, dry_run, salience));
  say(progress, fmt::format("[consolidate] stage 1.5 done ({} q-updates)", report.q_updates));

  TW_TRY(supersede(store, settings, dry_run, report, progress));
  say(progress, "[consolidate] stage 1.7 done (supersessions resolved)");

  TW_ASSIGN_OR_RETURN(report.merged, merge_duplicates(store, dry_run, now));
  say(progress, fmt::format("[consolidate] stage 2a done ({} merged)", report.merged));

  TW_ASSIGN_OR_RETURN(const MetaSnapshot snapshot, meta_snapshot(store));
  patterns::MineParams params{store, settings.similarity_threshold, settings.mining_min_tokens,
                              settings.mining_max_per_node, settings.mining_max_total};
  TW_ASSIGN_OR_RETURN(report.mining, patterns::mine_patterns(params, !dry_run));
  say(progress,
      fmt::format("[consolidate] stage 2b done (mining: {})", patterns::to_string(report.mining)));

  // The replay set is passed so that decay can tell protected edges apart.
  TW_TRY(store::decay_confidences(store, settings, dry_run, now, salience.replay, report));
  say(progress, fmt::format("[consolidate] stage 3 done ({} decayed, {} gc)", report.decayed,
                            report.gc_invalidated));
  TW_ASSIGN_OR_RETURN(report.replay_protected,
                      store::stamp_last_accessed(store, salience.replay, dry_run, now));

  TW_ASSIGN_OR_RETURN(report.transfers, transfer_across_tasks(store, settings, dry_run, snapshot));
  say(progress, fmt::format("[consolidate] stage 4 done ({} rem transfers)", report.transfers));

  // With the audit turned off, the skew, low-variance, drift and flag fields keep their defaults.
  if (settings.bias_audit) {
    TW_ASSIGN_OR_RETURN(report.bias_flagged, audit_bias(store, settings, dry_run, report));
    say(progress, fmt::format(
                      "[consolidate] stage 5 done ({} skewed tags, {} low-variance patterns, {} "
                      "flagged)",
                      report.polarity_skews.size(), report.low_variance.size(),
                      report.bias_flagged));
  }
  return report;
}

}  // namespace tarnwick::consolidate::stages

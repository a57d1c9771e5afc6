/*
 * Answers the intervention query by finding past decisions that resemble an action and following
 * the forward chains that start from them. Seeds come from three steps tried in order: embedding
 * similarity, then BM25 with a cut relative to the top score, then an SQL LIKE substring match.
 * The first step that yields a usable seed set wins. answer() looks up the task tag of each
 * chain's first edge and filters the shown chains by the requested tag. It gives each shown chain
 * a verdict and appends a stratified summary that counts every chain found, shown or not.
 * Exceptions thrown anywhere below intervention_query come back as a "❌" text.
 */
#include "core/memory/causal/intervention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/memory/blocking.hpp"
#include "core/memory/causal.hpp"
#include "core/memory/causal/trace_cause_chain.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/edges.hpp"
#include "core/store/polarity.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::memory {

namespace {

constexpr uint64_t kDefaultDepth = 3;
constexpr uint64_t kDefaultLimit = 5;
// An absolute similarity score; hits below it are not used as seeds.
constexpr double kSemanticFloor = 0.5;
// The cut is relative to the best BM25 hit: a top score of 8.0 keeps hits scoring at least 2.4.
constexpr double kBm25RelativeFloor = 0.3;

// Used for a negative ending when some hop on the chain is a "prevented" relation.
constexpr std::string_view kPreventedUnknown =
    "ℹ️ UNKNOWN (failure outcome, but a prevented edge on this path blocked it before)";

// Counts chain endings; "mixed", "neutral" and any other text all land in `other`.
struct Tally {
  int64_t positive = 0;
  int64_t negative = 0;
  int64_t other = 0;

  void add(std::string_view outcome) {
    if (outcome == "positive") {
      ++positive;
    } else if (outcome == "negative") {
      ++negative;
    } else {
      ++other;
    }
  }
  int64_t n() const { return positive + negative + other; }
  // Equal counts, including 0 against 0, lean "mixed"; 2 positive and 2 negative give "mixed"
  // whatever `other` holds.
  std::string_view lean() const {
    if (positive > negative) return "positive";
    if (negative > positive) return "negative";
    return "mixed";
  }
  std::string line(std::string_view label) const {
    return fmt::format("  {} (n={}): {} positive / {} negative / {} other → {}\n", label, n(),
                       positive, negative, other, lean());
  }
};

bool has_prevented_hop(const store::Chain& chain) {
  return std::any_of(chain.begin(), chain.end(),
                     [](const store::ChainHop& h) { return h.relation == "prevented"; });
}

// Chains found by one seed step, with the label of that step.
struct Found {
  std::string_view label;
  std::vector<store::Chain> chains;
};

// The semantic step; absent whenever it yields nothing usable.
std::optional<Found> semantic_seeds(Memory& memory, std::string_view action, uint64_t depth,
                                    uint64_t limit) {
  // Both a failed request and missing embedding settings return nothing, so run() falls through to
  // the BM25 step instead of failing.
  auto vector = embed_query_blocking(action);
  if (!vector.ok() || !*vector) return std::nullopt;
  // `limit` caps the number of hits fetched; the score floor then thins them further.
  auto hits = store::semantic_search_edges(memory.store, **vector, limit);
  if (!hits.ok()) return std::nullopt;
  std::vector<std::string> decisions;
  for (const auto& hit : *hits) {
    // The decision end (from_id) of each close edge becomes a seed for the forward walk.
    if (hit.score >= kSemanticFloor) decisions.push_back(hit.edge.from_id);
  }
  if (decisions.empty()) return std::nullopt;
  // Any store error here also drops to the BM25 step rather than being reported.
  auto chains = store::forward_chains_from_decisions(memory.store, decisions, depth);
  if (!chains.ok()) return std::nullopt;
  return Found{"[semantic]", std::move(*chains)};
}

// Task tags of the chains' first edges, by edge id; empty when the lookup fails.
std::unordered_map<int64_t, std::string> first_edge_tags(const store::CausalStore& store,
                                                         const std::vector<store::Chain>& chains) {
  // Built once; the ids go in as one JSON array text, so a single prepared statement fits any
  // number of chains.
  static const std::string kSql =
      fmt::format("SELECT ce.id, ce.task_tag{}WHERE ce.id IN (SELECT value FROM json_each(?1))",
                  store::EDGE_FROM);
  std::unordered_map<int64_t, std::string> tags;
  nlohmann::json ids = nlohmann::json::array();
  // The tag of a chain is that of its first hop's edge.
  for (const auto& chain : chains) ids.push_back(chain.front().edge_id);
  auto conn = store::checkout_connection(store);
  // Any failure yields an empty map, so every chain is treated as untagged instead of failing the
  // answer.
  if (!conn.ok()) return {};
  auto stmt = (*conn)->prepare(kSql);
  if (!stmt.ok()) return {};
  (*stmt)->bind(1, ids.dump());
  for (;;) {
    auto row = (*stmt)->step();
    if (!row.ok()) return {};
    if (!*row) break;
    auto id = (*stmt)->get_int64(0);
    auto tag = (*stmt)->get_opt_text(1);
    if (!id.ok() || !tag.ok()) return {};
    // Edges with a NULL tag are left out, which reads the same as untagged.
    if (*tag) tags.emplace(*id, std::move(**tag));
  }
  return tags;
}

std::string answer(const Found& found, std::string_view action,
                   std::optional<std::string_view> task_tag, uint64_t depth, uint64_t limit,
                   const store::CausalStore& store) {
  // An empty chain set still names the step that ran, through the label.
  if (found.chains.empty()) {
    return fmt::format(
        "{} 📭 No precedent found for \"{}\" — absence of evidence is not evidence of safety. "
        "Proceed with caution, and record the outcome afterward with record_decision.",
        found.label, action);
  }
  const auto tags = first_edge_tags(store, found.chains);
  std::vector<ChainOutcome> outcomes;
  std::vector<const store::Chain*> shown;
  for (const auto& chain : found.chains) {
    ChainOutcome o;
    if (auto it = tags.find(chain.front().edge_id); it != tags.end()) o.task_tag = it->second;
    o.outcome = chain_outcome(chain);
    // With a task_tag given, only chains whose first edge carries that tag are shown. Every chain
    // still goes into `outcomes` for the summary.
    if (!task_tag || (o.task_tag && *o.task_tag == *task_tag)) shown.push_back(&chain);
    outcomes.push_back(std::move(o));
  }
  // The header reports all matching chains but shows at most `limit`: 8 matching with limit 5
  // prints "8 chain(s) (showing 5".
  const size_t count = std::min<uint64_t>(limit, shown.size());
  std::string out =
      fmt::format("{} Predicted effect(s) of \"{}\" — {} chain(s) (showing {}, max_depth={}):\n\n",
                  found.label, action, shown.size(), count, depth);
  if (shown.empty() && task_tag) {
    out += fmt::format("(no chains within task_tag={} — see the stratified summary below)\n\n",
                       *task_tag);
  }
  for (size_t i = 0; i < count; ++i) {
    const auto& chain = *shown[i];
    // The last hop's chain_confidence is printed as the confidence of the whole chain.
    out += fmt::format("Chain {} {} (chain confidence: {}%):\n", i + 1, chain_verdict(chain),
                       numfmt::percent(chain.back().chain_confidence));
    append_hop_lines(out, chain);
    out += "\n";
  }
  out += stratified_summary(outcomes, task_tag);
  return out;
}

std::string run(Memory& memory, std::string_view action, std::optional<std::string_view> task_tag,
                uint64_t depth, uint64_t limit) {
  const auto& store = memory.store;
  // The semantic step wins whenever it produced seeds, even if they lead to no chains.
  if (auto found = semantic_seeds(memory, action, depth, limit)) {
    return answer(*found, action, task_tag, depth, limit, store);
  }

  auto hits = store::search_causal_bm25(store, std::nullopt, action, limit);
  if (hits.ok() && !hits->empty()) {
    // Hits are ordered with the best first, so the front score sets the relative floor.
    const double floor = kBm25RelativeFloor * hits->front().score;
    std::vector<std::string> decisions;
    std::vector<int64_t> kept;
    for (const auto& hit : *hits) {
      if (hit.score >= floor) {
        decisions.push_back(hit.edge.from_id);
        kept.push_back(hit.edge.id);
      }
    }
    if (!kept.empty()) {
      // Access is noted only for the BM25 edges kept as seeds.
      store.note_access(kept);
      auto chains = store::forward_chains_from_decisions(store, decisions, depth);
      // A chain failure here is reported and does not fall through to the keyword step.
      if (!chains.ok()) {
        return fmt::format("❌ Intervention query failed: {}", chains.error().message());
      }
      return answer(Found{"[bm25]", std::move(*chains)}, action, task_tag, depth, limit, store);
    }
  }

  // Reached when BM25 fails, finds nothing or keeps nothing. Decisions whose text contains the
  // action as a substring are the seeds.
  store::ForwardSeeds seeds{store::ForwardSeeds::Kind::kDecisionTextLike,
                            {fmt::format("%{}%", action)}};
  auto chains = store::query_forward_chains(store, seeds, depth);
  if (!chains.ok()) {
    return fmt::format("❌ Intervention query failed: {}", chains.error().message());
  }
  return answer(Found{"[keyword]", std::move(*chains)}, action, task_tag, depth, limit, store);
}

}  // namespace

// A known stored polarity is passed through and any other stored value counts as "neutral".
// Without a stored polarity, the keyword classifier reads the effect text.
std::string_view chain_outcome(const store::Chain& chain) {
  const auto& last = chain.back();
  if (last.polarity) {
    const auto& p = *last.polarity;
    if (p == "positive") return "positive";
    if (p == "negative") return "negative";
    if (p == "mixed") return "mixed";
    return "neutral";
  }
  return store::polarity_text(store::infer_outcome_polarity(last.to_text));
}

// A stored "mixed" gives a warning and any unrecognised stored value gives UNKNOWN. An inferred
// polarity skips the mixed check, so an inferred "mixed" also ends as UNKNOWN.
std::string chain_verdict(const store::Chain& chain) {
  const auto& last = chain.back();
  std::string_view p;
  if (last.polarity) {
    p = *last.polarity;
    if (p == "mixed") return "⚠️ WARNING (mixed outcome)";
    if (p != "positive" && p != "negative") return "ℹ️ UNKNOWN";
  } else {
    p = store::polarity_text(store::infer_outcome_polarity(last.to_text));
  }
  if (p == "positive") return "✅ SAFE";
  if (p == "negative") {
    // A failure outcome behind a prevented hop is not called danger.
    return has_prevented_hop(chain) ? std::string(kPreventedUnknown) : "⚠️ DANGER";
  }
  return "ℹ️ UNKNOWN";
}

std::string stratified_summary(const std::vector<ChainOutcome>& outcomes,
                               std::optional<std::string_view> given_tag) {
  std::optional<std::string> focus;
  if (given_tag) {
    focus = std::string(*given_tag);
  } else {
    // Most frequent tag; among equal counts the one that first occurs latest.
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const auto& o : outcomes) {
      if (!o.task_tag) continue;
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == *o.task_tag; });
      if (it == counts.end()) {
        counts.emplace_back(*o.task_tag, 1);
      } else {
        ++it->second;
      }
    }
    int64_t best = 0;
    for (const auto& [tag, n] : counts) {
      // `>=` lets later entries win ties: tags a, b, a, b give a:2 and b:2, so b becomes the
      // focus.
      if (n >= best) {
        best = n;
        focus = tag;
      }
    }
  }

  Tally pooled, within, others;
  for (const auto& o : outcomes) {
    pooled.add(o.outcome);
    // Untagged chains never match the focus, so they count only in `others`.
    if (focus && o.task_tag && *o.task_tag == *focus) {
      within.add(o.outcome);
    } else {
      others.add(o.outcome);
    }
  }
  std::string out = "Stratified by task_tag (terminal outcomes):\n";
  out += pooled.line("pooled");
  // With no tag given and no tagged chain, only the pooled line is printed.
  if (!focus) return out;
  out += within.line(fmt::format("task_tag={}", *focus));
  out += others.line("other strata");
  // Flags a reversal only when both strata have chains and pooled and focus each lean one clear
  // way. For example, pooled 3 positive / 1 negative leans positive while focus 0 / 1 leans
  // negative, which prints the warning.
  if (within.n() > 0 && others.n() > 0 && pooled.lean() != "mixed" && within.lean() != "mixed" &&
      pooled.lean() != within.lean()) {
    out += fmt::format(
        "  ⚠️ Simpson's paradox: pooled result is {} but within task_tag={} it is {} — "
        "pooled "
        "estimate likely confounded\n",
        pooled.lean(), *focus, within.lean());
  }
  return out;
}

std::string intervention_query(Memory& memory, std::string_view action,
                               std::optional<std::string_view> task_tag,
                               std::optional<uint64_t> max_depth, std::optional<uint64_t> limit) {
  try {
    // The depth is clamped before use; the limit passes through unclamped.
    return run(memory, action, task_tag,
               store::clamp_chain_depth(max_depth.value_or(kDefaultDepth)),
               limit.value_or(kDefaultLimit));
  } catch (const std::exception& e) {
    return fmt::format("❌ Intervention query failed: {}", e.what());
  }
}

}  // namespace tarnwick::memory

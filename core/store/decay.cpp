/*
 * Applies confidence decay by source half-life, an access boost and budgeted soft collection to
 * live causal edges and agent facts, and stamps access times on replay-protected edges. Each pass
 * first reads every live row, then works out new confidences and collection candidates in memory.
 * Candidates are sorted with scored_id_less and only the first budget of them are collected.
 * Writes go through a WriteBatch in transactions of kRowsPerTransaction rows. A dry run still adds
 * to the report's counters but writes nothing.
 */
#include "core/store/decay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/errors.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/write_batch.hpp"

namespace tarnwick::store {
namespace {

using consolidate::stages::ConsolidationReport;
using consolidate::stages::ConsolidationSettings;

constexpr double kDay = 86400.0;
// Rows written per transaction: still a few milliseconds each, so other writers interleave,
// while a commit per 256 rows (its log frames and index) made up much of the stage on a large
// store.
constexpr size_t kRowsPerTransaction = 2048;

// Collection is soft: the row stays, and setting valid_to takes it out of every "valid_to IS NULL"
// read.
constexpr std::string_view kCollectEdge =
    "UPDATE causal_edges SET confidence = ?1, valid_to = ?2 WHERE id = ?3";
constexpr std::string_view kWriteEdge = "UPDATE causal_edges SET confidence = ?1 WHERE id = ?2";
constexpr std::string_view kFacts =
    "SELECT id, confidence, updated_at FROM agent_facts WHERE valid_to IS NULL";
constexpr std::string_view kWriteFact = "UPDATE agent_facts SET confidence = ?1 WHERE id = ?2";
constexpr std::string_view kCollectFact =
    "UPDATE agent_facts SET confidence = ?1, valid_to = ?2 WHERE id = ?3";
constexpr std::string_view kStamp =
    "UPDATE causal_edges SET last_accessed_at = ?1 WHERE id = ?2 AND valid_to IS NULL";
// The live edges list_valid_edges returns, without their texts.
constexpr std::string_view kEdges =
    "SELECT ce.id, ce.confidence, ce.discovered_at, ce.discovered_by, ce.last_accessed_at "
    "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = "
    "ce.to_id WHERE ce.valid_to IS NULL ORDER BY ce.id";

// Any discovered_by text other than the three known ones maps to kOther (see source_of).
enum class Source : uint8_t { kTemporal, kLlmInferred, kUserFeedback, kOther };

struct DecayEdge {
  int64_t id = 0;
  double confidence = 0.0;
  int64_t discovered_at = 0;
  Source source = Source::kOther;
  std::optional<int64_t> last_accessed_at;
};

// The per-edge result of the scoring loop: `changed` marks a row whose confidence must be written,
// and `candidate` marks one eligible for collection.
struct Verdict {
  int64_t id = 0;
  double confidence = 0.0;
  bool changed = false;
  bool candidate = false;
};

Source source_of(std::string_view by) {
  if (by == "temporal") return Source::kTemporal;
  if (by == "llm_inferred") return Source::kLlmInferred;
  if (by == "user_feedback") return Source::kUserFeedback;
  return Source::kOther;
}

// Only edges whose two chunk ends both exist are returned, because of the inner joins, and they
// come in id order. Any row or column error drops everything read so far.
Result<std::vector<DecayEdge>> read_edges(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kEdges));
  std::vector<DecayEdge> out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return query_failed(row.error());
    if (!*row) return out;
    DecayEdge e;
    auto id = stmt->get_int64(0);
    auto confidence = stmt->get_double(1);
    auto discovered_at = stmt->get_int64(2);
    auto by = stmt->get_text(3);
    auto accessed = stmt->get_opt_int64(4);
    if (!id.ok()) return query_failed(id.error());
    if (!confidence.ok()) return query_failed(confidence.error());
    if (!discovered_at.ok()) return query_failed(discovered_at.error());
    if (!by.ok()) return query_failed(by.error());
    if (!accessed.ok()) return query_failed(accessed.error());
    e.id = *id;
    e.confidence = *confidence;
    e.discovered_at = *discovered_at;
    e.source = source_of(*by);
    e.last_accessed_at = *accessed;
    out.push_back(e);
  }
}

// max(floor(n * fraction), minimum), the product saturating into an unsigned count.
uint64_t budget_for(size_t n, double fraction, uint64_t minimum) {
  // Example: n=1000 and fraction 0.05 give 50. With n=100 the product is 5, so a minimum of 10
  // wins. A NaN or negative product leaves budget at 0, so the minimum is returned.
  const double product = std::floor(static_cast<double>(n) * fraction);
  uint64_t budget = 0;
  // The product is saturated here before the cast, since casting a double past the uint64_t range
  // is undefined behaviour.
  if (product >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    budget = std::numeric_limits<uint64_t>::max();
  } else if (product > 0) {
    budget = static_cast<uint64_t>(product);
  }
  return std::max(budget, minimum);
}

// Computes 2^(-hours/half-life). Example: 3 days against a 72-hour half-life gives 2^-1 = 0.5.
double half_life_factor(double days, uint32_t half_life_hours) {
  return std::exp2(-24.0 * days / static_cast<double>(half_life_hours));
}

Status decay_edges(const CausalStore& store, const ConsolidationSettings& s, bool dry_run,
                   int64_t now, const ReplaySet& replay, ConsolidationReport& report) {
  TW_ASSIGN_OR_RETURN(const std::vector<DecayEdge> edges, read_edges(store));
  const double window = static_cast<double>(s.access_window_days) * kDay;
  const double min_age = static_cast<double>(s.gc_min_age_hours) * 3600.0;
  const double min_idle = static_cast<double>(s.gc_min_idle_hours) * 3600.0;
  std::vector<Verdict> verdicts;
  verdicts.reserve(edges.size());
  std::vector<ScoredId> candidates;
  for (const DecayEdge& e : edges) {
    const bool is_protected = replay.count(e.id) > 0;
    double confidence = e.confidence;
    bool changed = false;
    const double age = static_cast<double>(now - e.discovered_at);
    const double days = age / kDay;
    // Edges younger than a day are neither decayed nor counted in report.decayed. The factor uses
    // the whole age since discovered_at and is applied to the stored confidence.
    if (days >= 1.0) {
      changed = true;
      ++report.decayed;
      // Replay-protected edges age more slowly. With a slowdown of 2, ten days count as five.
      const double d = is_protected ? days / s.replay_decay_slowdown : days;
      switch (e.source) {
        case Source::kTemporal:
          confidence *= half_life_factor(d, s.half_life_temporal_hours);
          break;
        case Source::kLlmInferred:
          confidence *= half_life_factor(d, s.half_life_llm_inferred_hours);
          break;
        case Source::kUserFeedback:
          confidence *= half_life_factor(d, s.half_life_user_feedback_hours);
          break;
        case Source::kOther:
          // Example: a daily factor of 0.9 over 2 days multiplies the confidence by 0.81.
          confidence *= std::pow(s.other_source_daily_factor, d);
          break;
      }
    }
    const double threshold = is_protected ? s.replay_gc_threshold : s.gc_threshold;
    // User-feedback edges and edges younger than gc_min_age_hours are never collected, however low
    // their confidence.
    const bool collectable = e.source != Source::kUserFeedback && age >= min_age;
    bool candidate = false;
    // An edge that was never accessed has no idle time, so only the threshold and collectable
    // tests apply to it.
    if (!e.last_accessed_at) {
      candidate = confidence < threshold && collectable;
    } else {
      const double idle = static_cast<double>(now - *e.last_accessed_at);
      if (idle <= window) {
        // Example: confidence 0.3, boost 0.2 and cap 0.4 give 0.4. An edge already above the cap
        // is brought down to it.
        confidence = std::min(confidence + s.access_boost, s.access_boost_cap);
        changed = true;
        ++report.access_boosted;
      }
      // The boost is applied before the threshold test, so a recently accessed edge can rise out
      // of candidacy.
      candidate = confidence < threshold && collectable && idle >= min_idle;
    }
    verdicts.push_back({e.id, confidence, changed, candidate});
    if (candidate) candidates.push_back({e.id, confidence});
  }

  // The budget scales with all live edges read, not with the number of candidates.
  const uint64_t budget = budget_for(edges.size(), s.gc_budget_fraction, s.gc_budget_min);
  // A stable sort keeps candidates that compare equal in their read order, which is id order.
  std::stable_sort(candidates.begin(), candidates.end(), scored_id_less);
  const size_t collected = static_cast<size_t>(std::min<uint64_t>(budget, candidates.size()));
  report.gc_invalidated += collected;
  // Deferred candidates stay live. If their confidence changed, it is still written below.
  report.gc_deferred += candidates.size() - collected;
  if (dry_run) return ok_status();

  ReplaySet collect;
  for (size_t k = 0; k < collected; ++k) collect.insert(candidates[k].id);
  WriteBatch batch(store, kRowsPerTransaction);
  // Writes follow verdict order, so rows are visited in id order. Unchanged rows that were not
  // collected are never written.
  for (const Verdict& v : verdicts) {
    if (collect.count(v.id)) {
      TW_TRY(batch.run(kCollectEdge, [&](Statement& st) {
        st.bind(1, v.confidence).bind(2, now).bind(3, v.id);
      }));
    } else if (v.changed) {
      TW_TRY(batch.run(kWriteEdge, [&](Statement& st) { st.bind(1, v.confidence).bind(2, v.id); }));
    }
  }
  // Commits the last, partial batch. Batches committed earlier stay even if this one fails.
  return batch.flush();
}

Status decay_facts(const CausalStore& store, const ConsolidationSettings& s, bool dry_run,
                   int64_t now, ConsolidationReport& report) {
  std::vector<FactDecayRow> facts;
  {
    // The scope returns the read connection and statement before any write starts.
    TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kFacts));
    for (;;) {
      auto row = next_fact_decay_row(*stmt);
      if (!row.ok()) return query_failed(row.error());
      if (!*row) break;
      facts.push_back(**row);
    }
  }
  const double min_age = static_cast<double>(s.gc_min_age_hours) * 3600.0;
  WriteBatch batch(store, kRowsPerTransaction);
  std::vector<ScoredId> candidates;
  for (const FactDecayRow& f : facts) {
    const double age = static_cast<double>(now - f.updated_at);
    const double days = age / kDay;
    // Facts last updated under a day ago are skipped entirely and are not counted.
    if (days < 1.0) continue;
    const double confidence = f.confidence * half_life_factor(days, s.half_life_fact_hours);
    ++report.facts_decayed;
    // A candidate's write is held back until the budget is known. Every other decayed fact is
    // written at once, unless this is a dry run.
    if (confidence < s.gc_threshold && age >= min_age) {
      candidates.push_back({f.id, confidence});
    } else if (!dry_run) {
      TW_TRY(batch.run(kWriteFact, [&](Statement& st) { st.bind(1, confidence).bind(2, f.id); }));
    }
  }
  // As with edges, the budget scales with all live facts read, including those under a day old.
  const uint64_t budget = budget_for(facts.size(), s.gc_budget_fraction, s.gc_budget_min);
  std::stable_sort(candidates.begin(), candidates.end(), scored_id_less);
  const size_t collected = static_cast<size_t>(std::min<uint64_t>(budget, candidates.size()));
  report.facts_gc += collected;
  report.gc_deferred += candidates.size() - collected;
  if (!dry_run) {
    // Candidates past the budget keep their valid_to and still get their decayed confidence
    // written.
    for (size_t k = 0; k < candidates.size(); ++k) {
      const ScoredId& c = candidates[k];
      if (k < collected) {
        TW_TRY(batch.run(kCollectFact,
                         [&](Statement& st) { st.bind(1, c.score).bind(2, now).bind(3, c.id); }));
      } else {
        TW_TRY(batch.run(kWriteFact, [&](Statement& st) { st.bind(1, c.score).bind(2, c.id); }));
      }
    }
  }
  return batch.flush();
}

}  // namespace

Status decay_confidences(const CausalStore& store, const ConsolidationSettings& settings,
                         bool dry_run, int64_t now, const ReplaySet& replay,
                         ConsolidationReport& report) {
  // A failure in the edge pass skips the fact pass. Edge batches already committed remain.
  TW_TRY(decay_edges(store, settings, dry_run, now, replay, report));
  return decay_facts(store, settings, dry_run, now, report);
}

Result<uint64_t> stamp_last_accessed(const CausalStore& store, const ReplaySet& replay,
                                     bool dry_run, int64_t now) {
  // An empty set or a dry run returns 0 without checking out a connection.
  if (replay.empty() || dry_run) return uint64_t{0};
  // In id order: taken in hash order, each write of a large store lands on another page.
  std::vector<int64_t> ids(replay.begin(), replay.end());
  std::sort(ids.begin(), ids.end());
  uint64_t stamped = 0;
  WriteBatch batch(store, kRowsPerTransaction);
  for (int64_t id : ids) {
    TW_ASSIGN_OR_RETURN(int64_t changed,
                        batch.run(kStamp, [&](Statement& st) { st.bind(1, now).bind(2, id); }));
    // `changed` counts affected rows. An id that is missing or already retired adds 0, so the
    // total can be smaller than the set.
    stamped += static_cast<uint64_t>(changed);
  }
  TW_TRY(batch.flush());
  return stamped;
}

}  // namespace tarnwick::store

/*
 * Resolves pairs of live edges that record one decision with different outcomes. resolve_updates
 * passes through resolve to the Memory overload of run_supersession_pass, and both overloads share
 * supersession_pass. That pass fetches candidate pairs from the store and puts each to the chat
 * model. When the verdict is that the newer edge supersedes the old one, the old edge is either
 * marked with superseded_by and kept live, or invalidated. An invalidated edge is also reported to
 * the callback, which the Memory overload uses to update the cached graph. Preview mode counts
 * verdicts without writing. A failed judgement is counted and skipped, while a store error ends
 * the pass and keeps the writes made before it.
 */
#include "core/memory/ops/resolve_updates.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <unordered_set>

#include "core/llm/judges.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/store/edges.hpp"
#include "core/store/maintenance.hpp"

namespace tarnwick::memory {
namespace {

// The default number of candidate pairs fetched when the caller gives no limit.
constexpr uint64_t kDefaultLimit = 20;

// Touches only an edge that is live and not yet marked, so marking an edge twice, or marking a
// retired one, changes no row and still succeeds.
constexpr std::string_view kMarkSuperseded =
    "UPDATE causal_edges SET superseded_by = ?2 "
    "WHERE id = ?1 AND valid_to IS NULL AND superseded_by IS NULL";

// Checks out its own connection for each mark, so no transaction spans the whole pass.
Status mark(const store::CausalStore& store, int64_t old_id, int64_t new_id) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kMarkSuperseded));
  stmt->bind(1, old_id).bind(2, new_id);
  return stmt->run();
}

std::string resolve(Memory& memory, std::optional<uint64_t> limit_arg, bool apply) {
  const auto settings = llm::config_from_env();
  if (!settings) {
    return "⚠ No LLM configured (set TARNWICK_LLM_API + TARNWICK_LLM_KEY). Only the rule-based "
           "contradiction pass on the write path runs; there is nothing for this tool to judge.";
  }
  const uint64_t limit = limit_arg.value_or(kDefaultLimit);
  // Previews unless apply is set. mark_superseded is false, so an applied verdict invalidates the
  // old edge rather than marking it.
  auto pass = run_supersession_pass(memory, limit, !apply, settings, false);
  if (!pass.ok()) return "❌ resolve_updates failed: " + pass.error().message();
  // The "none" result (no candidate pairs) counts as zero on every counter and falls through to
  // the clean-audit answer.
  const SupersessionOutcome outcome = pass->value_or(SupersessionOutcome{});
  if (outcome.superseded > 0) {
    return fmt::format(
        "{} {} lesson(s){} — superseded edges {}.\nRe-run with apply=true to write, or `tarnwick "
        "sleep` folds this into the next consolidation cycle.",
        apply ? "✓ Superseded" : "👀 Would supersede", outcome.superseded,
        apply ? "" : " (preview — nothing written)", "exit retrieval (valid_to set)");
  }
  const std::string_view nothing = apply ? "was applied" : "to apply";
  if (outcome.failed > 0) {
    // A model outage must not read as a clean audit.
    return fmt::format(
        "⚠ {} of {} LLM judgement(s) failed (limit {}); no falsification was confirmed among the "
        "rest. Nothing {}.",
        outcome.failed, outcome.judged, limit, nothing);
  }
  return fmt::format(
      "✓ No falsifications found: scanned repeated-decision pairs (limit {}) with the LLM judge; "
      "every old lesson held up. Nothing {}.",
      limit, nothing);
}

}  // namespace

namespace {

// The pass; `on_retired`, when set, hears of each edge it takes out of live memory.
Result<std::optional<SupersessionOutcome>> supersession_pass(
    const store::CausalStore& store, uint64_t limit, bool preview,
    const std::optional<llm::LlmConfig>& settings, bool mark_superseded,
    const std::function<void(int64_t)>& on_retired) {
  if (!settings) return std::optional<SupersessionOutcome>();
  // Clamps the limit before the signed cast; for example, the largest uint64 becomes the largest
  // int64 instead of a negative number.
  const auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  TW_ASSIGN_OR_RETURN(auto pairs, store::supersession_candidates(
                                      store, static_cast<int64_t>(std::min(limit, max))));
  if (pairs.empty()) return std::optional<SupersessionOutcome>();

  SupersessionOutcome outcome;
  // An old edge that appears in several pairs is judged until one verdict supersedes it, then
  // skipped, so it is counted once.
  std::unordered_set<int64_t> superseded;
  for (const auto& pair : pairs) {
    if (superseded.count(pair.old_id)) continue;
    ++outcome.judged;
    // Blocks on one chat request for each pair judged.
    auto verdict = block_on([&] {
      return llm::judge_supersession(*settings, pair.old_decision, pair.old_outcome,
                                     pair.new_decision, pair.new_outcome);
    });
    if (!verdict.ok()) {
      ++outcome.failed;
      continue;
    }
    if (!verdict->supersedes) continue;
    superseded.insert(pair.old_id);
    if (!preview) {
      if (mark_superseded) {
        TW_TRY(mark(store, pair.old_id, pair.new_id));
      } else {
        // The callback runs only when invalidate_edge reports a retirement, so an edge that was
        // already retired leaves the graph alone. It is still counted below.
        TW_ASSIGN_OR_RETURN(bool retired, store::invalidate_edge(store, pair.old_id));
        if (retired && on_retired) on_retired(pair.old_id);
      }
    }
    // Also counted in preview, which is why the preview answer says "Would supersede".
    ++outcome.superseded;
  }
  return std::optional<SupersessionOutcome>(outcome);
}

}  // namespace

Result<std::optional<SupersessionOutcome>> run_supersession_pass(
    Memory& memory, uint64_t limit, bool preview, const std::optional<llm::LlmConfig>& settings,
    bool mark_superseded) {
  // The cached graph follows each retirement as it is written, so an error later in the pass
  // leaves it in step with what was written before.
  return supersession_pass(memory.store, limit, preview, settings, mark_superseded,
                           [&memory](int64_t id) {
                             // Re-reads the edge to learn its endpoints. An error or a missing row
                             // skips the graph update without failing the pass.
                             auto edge = store::get_edge(memory.store, id);
                             if (edge.ok() && *edge) {
                               retire_edge_in_graph(memory,
                                                    {id, (*edge)->from_id, (*edge)->to_id});
                             }
                           });
}

Result<std::optional<SupersessionOutcome>> run_supersession_pass(
    const store::CausalStore& store, uint64_t limit, bool preview,
    const std::optional<llm::LlmConfig>& settings, bool mark_superseded) {
  // With no callback, retirements here never reach any cached graph.
  return supersession_pass(store, limit, preview, settings, mark_superseded, nullptr);
}

std::string resolve_updates(Memory& memory, std::optional<uint64_t> limit,
                            std::optional<bool> apply) {
  return answer_or("❌ resolve_updates failed: ",
                   [&] { return resolve(memory, limit, apply.value_or(false)); });
}

}  // namespace tarnwick::memory

/*
 * Registers each MCP tool under its name with its description, its published input schema and the
 * call handler run_tool_call instantiated for its parameter record, and renders a published tool
 * as tools/list JSON. build_tool_table calls add_tool once per tool; add_tool takes the schema
 * from the per-thread cache, or the process-wide empty schema for NoParams. The first schema
 * failure ends the build with an error.
 */
#include "cli/server/tools/tool_table.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarnwick::cli::server::tools {
namespace {

// One template argument picks both the schema source and the handler instantiation, tying a tool's
// published schema to its handler.
template <class P>
Status add_tool(ToolTable& table, std::string_view name, std::string_view description) {
  SharedSchema schema;
  // if constexpr discards the other branch, so NoParams needs no record_info specialisation.
  if constexpr (std::is_same_v<P, NoParams>) {
    schema = empty_input_schema();
  } else {
    // The cached Result is copied out, so a schema that failed once fails again on every later
    // build in this thread rather than being regenerated.
    auto r = input_schema_for<P>();
    if (!r.ok()) {
      // Wraps the validation message with the record's qualified name, e.g. "Invalid input schema
      // for `<qualified name>`: Schema is missing 'type' field. ...".
      return Error(ErrorCode::kInternal,
                   fmt::format("Invalid input schema for `{}`: {}", record_info<P>().qualified_name,
                               r.error().message()));
    }
    schema = *r;
  }
  // The key and the entry's name are views of the caller's string; every call here passes a
  // literal, which lives for the whole process. emplace leaves an existing entry untouched, so a
  // repeated name keeps the first registration.
  table.emplace(name, ToolEntry{name, description, std::move(schema), &run_tool_call<P>});
  return ok_status();
}

}  // namespace

Result<ToolTable> build_tool_table() {
  ToolTable t;
  // Each TW_TRY returns the error at once, so a failing schema yields no table at all rather than
  // a partial one; registration order has no effect on the map's ascending name order.
  TW_TRY(add_tool<RecordDecisionParams>(
      t, "record_decision",
      "Record a decision and its observed outcome as a tarnwick. Call this AFTER you've acted on a "
      "decision and observed the result, especially if the outcome was surprising or educational. "
      "This builds your experience base for future similar tasks."));
  // Descriptions are stored as views of these literals and go out verbatim in tools/list, so
  // wording changes here change what clients read.
  TW_TRY(add_tool<RememberParams>(
      t, "remember",
      "Extract and store memories from conversation text. The system automatically identifies "
      "facts, lessons, and causal relationships (caused/enabled/prevented) using LLM analysis. "
      "Call "
      "this after any meaningful conversation exchange \u2014 just paste the conversation text, no "
      "need to manually identify decisions or outcomes."));
  TW_TRY(add_tool<SearchCausalParams>(
      t, "search_causal",
      "Search past decisions and their outcomes for situations similar to your current task. Call "
      "this BEFORE attempting a non-trivial decision to learn from past experience. Filter by "
      "task_tag for domain-specific lessons, or use query text for broader search."));
  TW_TRY(add_tool<RecordFactParams>(
      t, "record_fact",
      "Record a flat fact for future retrieval: user preferences, tech stack, configuration, "
      "project facts. Use this for stable 'what is' information. Do NOT use it for causal "
      "relationships (decision \u2192 outcome lessons belong in record_decision). Re-recording the "
      "same fact is idempotent."));
  TW_TRY(add_tool<SearchFactsParams>(
      t, "search_facts",
      "Search flat facts: user preferences, tech stack, configuration, project facts. Call this "
      "when you need 'what is' information. For causal lessons (decision \u2192 outcome), use "
      "search_causal instead. Without a query, lists the most recently updated facts."));
  TW_TRY(add_tool<SearchMemoryParams>(
      t, "search_memory",
      "Search ALL memory types at once: flat facts (preferences, tech stack, config) AND causal "
      "lessons (decision \u2192 outcome). Use this when you're not sure whether what you need is a "
      "fact or a lesson \u2014 results from every layer are fused by Reciprocal Rank Fusion (RRF) "
      "into one ranked list. For a deep dive into one layer, use search_facts or search_causal "
      "directly."));
  TW_TRY(add_tool<TraceCauseParams>(
      t, "trace_cause",
      "When something went wrong, trace back which past decision could have caused it. Use for "
      "post-mortem analysis. Provide a description of the bad outcome."));
  // property_schema writes no default value, so the defaults named in this text reach clients only
  // through the description.
  TW_TRY(add_tool<TraceCauseChainParams>(
      t, "trace_cause_chain",
      "Deep failure analysis: trace multi-hop causal chains backward from a bad outcome. Use when "
      "a "
      "single-hop trace doesn't reveal the root cause. E.g., 'service crashed' \u2190 'OOM' \u2190 "
      "'cache had no TTL' \u2190 'Redis configured without expiry'. Parameters: "
      "outcome_description, max_depth (default 3), min_confidence (default 0.5), limit (default "
      "5)."));
  // This record and InvalidatePatternParams have the same field shape but are distinct types, so
  // each gets its own cached schema and handler instantiation.
  TW_TRY(add_tool<InvalidateDecisionParams>(
      t, "invalidate_decision",
      "Mark a past causal lesson as wrong (soft-invalidate). The edge is hidden from all future "
      "search/trace results but kept in the database for audit. Use when you or the user discover "
      "that a recorded decision\u2192outcome link was incorrect."));
  TW_TRY(add_tool<ResolveUpdatesParams>(
      t, "resolve_updates",
      "Knowledge-update pass: scan past decisions that were re-recorded with a DIFFERENT outcome, "
      "let an LLM judge decide whether the new evidence falsifies the old lesson, and supersede "
      "accordingly (the superseded lesson is annotated with its correction and stays auditable). "
      "Use after recording outcomes that contradict earlier lessons. Preview by default \u2014 "
      "pass "
      "apply=true to write."));
  TW_TRY(add_tool<SearchPatternsParams>(
      t, "search_patterns",
      "Search mined cross-task patterns (meta-causal edges): decisions that are similar_to each "
      "other, repeated across tasks, contradicts each other, or refines an earlier failed attempt. "
      "Use this to recall abstracted lessons that span multiple task domains."));
  TW_TRY(add_tool<InvalidatePatternParams>(
      t, "invalidate_pattern",
      "Mark a mined cross-task pattern (a meta-causal edge shown by search_patterns) as wrong "
      "(soft-invalidate). Hidden from future search_patterns results and from spreading "
      "activation, kept in the database for audit. Use when a mined "
      "similar_to/repeated/contradicts/refines link is spurious."));
  TW_TRY(add_tool<CausalDirectoryParams>(
      t, "causal_directory",
      "L0 directory of your recent decisions and their outcomes \u2014 a compact pointer list "
      "meant "
      "to be pinned in the agent's system prompt so it always knows what past experience it holds. "
      "Entries are one-line pointers; use trace_cause / search_causal / intervention_query with "
      "the decision texts for full details."));
  TW_TRY(add_tool<InterventionQueryParams>(
      t, "intervention_query",
      "Rung-2 (interventional) causal query: call this BEFORE taking an action to ask what "
      "outcomes "
      "similar past actions caused. Returns the predicted effects with their causal paths and "
      "confidence, each labelled safe, warning or danger."));
  TW_TRY(add_tool<CounterfactualParams>(
      t, "counterfactual_query",
      "Contrastive (empirical) counterfactual: compares the recorded outcomes of a decision "
      "against "
      "an alternative in similar past situations, using same-context branch (fork) evidence when "
      "available. Call this when choosing between two concrete options BEFORE acting. Every "
      "verdict is logged as a falsifiable prediction that resolves automatically when either "
      "option "
      "is later recorded; see prediction_report. It reports recorded evidence, not a rung-3 "
      "counterfactual computed from a structural causal model."));
  // NoParams skips the schema cache and publishes the shared {"properties":{},"type":"object"}
  // schema, which, unlike the generated ones, has no "$schema" key.
  TW_TRY(add_tool<NoParams>(
      t, "prediction_report",
      "Prediction-ledger calibration dashboard: every counterfactual_query verdict is logged as a "
      "falsifiable prediction and auto-resolves when either option is later recorded. This reports "
      "accuracy overall, per method, and per task_tag, plus pending predictions. Call periodically "
      "to check whether the system's counterfactual advice is actually any good."));
  TW_TRY(add_tool<ReconstructLessonParams>(
      t, "reconstruct_lesson",
      "Reconstructive retrieval: fetches the Markov-blanket causal subgraph around a topic and, "
      "when "
      "an LLM is configured, reconstructs a coherent lesson narrative from it instead of returning "
      "raw records. Call this to get the distilled lesson of a past episode rather than individual "
      "edges. The optional calibrate=N (N >= 2) generates N independent reconstructions and warns "
      "when they disagree; disagreement marks unreliable memories."));
  // Seventeen entries when every add_tool succeeds: sixteen with parameter records and
  // prediction_report without.
  return t;
}

// A PublishedTool carries no handler; input_schema must be non-null since it is dereferenced.
nlohmann::json to_json(const PublishedTool& tool) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = tool.name;
  j["description"] = tool.description;
  // Assigning copies the shared schema into the result, so changes to the returned JSON never
  // reach the cached one.
  j["inputSchema"] = *tool.input_schema;
  return j;
}

}  // namespace tarnwick::cli::server::tools

/*
 * Runs one condition of the agent benchmark. `GroupRun::run` opens an in-memory causal store for
 * every group except A and picks the group's system prompt. It then plays each task in order: it
 * asks the model for one JSON action per step, with retries, parses the action and sends it
 * through `handle` to the command, record, search or intervention handler. Each handler's reply
 * becomes the next Observation in the transcript, which is the model's only input. `task_` is
 * reset for every task, while `store_` and `result_` last for the whole run, so lessons recorded
 * in one task can be found in later ones. Per-task prediction counters are added to `result_` when
 * a task ends, and `exposure_stats` is computed from each task's first command class after the
 * last task.
 */
#include "cli/bench_agent/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "core/hippocampus/load.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/spread.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::bench_agent {
namespace {

// Reply length cap passed on every model call.
constexpr uint32_t kMaxTokens = 300;
// Model calls per step before the step is given up as wasted.
constexpr int kAttempts = 3;
// Most edges returned by one memory search.
constexpr size_t kMemoryHits = 3;
// Tag put on every stored lesson; tagged searches and seed lookup are limited to it.
constexpr std::string_view kTaskTag = "agent-bench";
constexpr std::string_view kSource = "llm_inferred";

// Shared by all four groups; `system_prompt` appends the group's addendum to it.
constexpr std::string_view kBasePrompt =
    "You are an autonomous agent completing tasks in a simulated shell world. Each turn, output "
    "EXACTLY ONE JSON action on a single line, nothing else — no prose, no <think> text, no "
    "Observation lines (the world writes those):\n"
    "{\"action\":\"run_command\",\"cmd\":\"<shell command to try>\"}\n"
    "{\"action\":\"finish\"}\n"
    "The world replies with an Observation after each action. Failure observations contain hints "
    "— read them carefully and adapt your next command. Only finish when the task is actually "
    "complete.";

// Group B's addendum. Its search and record limits match the caps `search_memory` and
// `record_memory` enforce for B.
constexpr std::string_view kAddendumB =
    "\n"
    "Additionally, you have a persistent tarnwick shared across ALL tasks in this session:\n"
    "{\"action\":\"search_memory\",\"query\":\"<keywords>\"} — recall past lessons BEFORE a "
    "non-trivial command\n"
    "{\"action\":\"record_memory\",\"decision\":\"<what you chose/tried>\",\"outcome\":\"<what "
    "happened>\"} — save a lesson AFTER discovering a fix (especially right after a failure)\n"
    "Memory persists across tasks: a fix recorded once should never be rediscovered.\n"
    "HARD RULES:\n"
    "1. Your FIRST action of every task must be search_memory with the task's keywords. If the "
    "answer is \"no memories found\", immediately move on to run_command — do NOT search again "
    "for the same task.\n"
    "2. When a run_command FAILS, search_memory once for a known fix before retrying (skip if you "
    "already searched this task).\n"
    "3. If you catch yourself about to repeat the same command that already failed, STOP — the "
    "world will block it. Search memory for the fix instead.\n"
    "4. record_memory is allowed ONLY after you have seen real results in run_command "
    "Observations — record the trap symptom and the exact fix that worked, including the task's "
    "keywords (e.g. proxy / github / nextest / TARNWICK_DB). NEVER record imagined or assumed "
    "results. At most ONE record_memory per task; further records are rejected by the world.";

// Group C's addendum. Queries are optional, but `intervention` allows at most two per task.
constexpr std::string_view kAddendumC =
    "\n"
    "Additionally, you have a TARNWICK system with forward simulation:\n"
    "\n"
    "{\"action\":\"intervention_query\",\"query\":\"<action you're considering>\"} — BEFORE you "
    "run a command, simulate what would happen. The system predicts outcomes based on past "
    "experience, including WARNING signals for actions that previously FAILED or were "
    "PREVENTED.\n"
    "{\"action\":\"search_memory\",\"query\":\"<keywords>\"} — recall past lessons\n"
    "{\"action\":\"record_memory\",\"decision\":\"<what you tried>\",\"outcome\":\"<what "
    "happened>\"} — save a causal lesson after observing results\n"
    "\n"
    "CRITICAL: Your FIRST action of every task must be intervention_query with the task's key "
    "action. The system will tell you if that action has previously caused failures (DANGER), "
    "was prevented (WARNING), or is safe (SAFE). Use this to AVOID known traps before stepping "
    "into them.\n"
    "\n"
    "When intervention_query returns a DANGER or WARNING prediction, do NOT run that command — "
    "try the predicted safe alternative instead.\n"
    "\n"
    "When intervention_query returns UNKNOWN (no past experience), do NOT give up and do NOT "
    "repeat the naive command — call search_memory with the task's keywords to recall any text "
    "lessons, then adapt.\n"
    "\n"
    "If you catch yourself about to repeat the same command that already failed, STOP — the "
    "world will block it. Use intervention_query or search_memory instead.\n"
    "\n"
    "Memory persists across tasks. Record every trap you discover with its exact fix.";

// Group D's addendum. `run_command` enforces its rule by refusing commands while no prediction is
// pending.
constexpr std::string_view kAddendumD =
    "\n"
    "Additionally, you have a TARNWICK system with forward simulation:\n"
    "\n"
    "{\"action\":\"intervention_query\",\"query\":\"<action you're considering>\"} — simulate "
    "BEFORE you run a command. The system predicts outcomes from past experience, including "
    "WARNING signals for actions that previously FAILED or were PREVENTED.\n"
    "{\"action\":\"search_memory\",\"query\":\"<keywords>\"} — recall past lessons\n"
    "{\"action\":\"record_memory\",\"decision\":\"<what you tried>\",\"outcome\":\"<what "
    "happened>\"} — save a causal lesson after observing results\n"
    "\n"
    "HARD RULE: call intervention_query BEFORE EVERY run_command — the world will reject "
    "run_command without a preceding intervention in this condition. When the prediction is "
    "WARNING/DANGER, choose a different command. When it is UNKNOWN, call search_memory for text "
    "lessons, then decide.\n"
    "\n"
    "Memory persists across tasks. Record every trap you discover with its exact fix.";

// Groups C and D answer with causal labels and auto-record outcomes. A has no store at all.
enum class Group { kA, kB, kC, kD };
// kNone means no intervention since the last command. kUnknown means nothing was activated or the
// graph failed to load. kQuiet means nodes were activated but none was negative. kWarning means at
// least one was negative.
enum class Prediction { kNone, kUnknown, kQuiet, kWarning };

bool causal(Group g) { return g == Group::kC || g == Group::kD; }

// Per-task bookkeeping, reset at the start of each task by `run_task`.
struct TaskState {
  bool solved = false;
  std::optional<CommandClass> first_class;
  bool executed = false;
  bool recorded = false;
  uint64_t searches = 0;  // B: searches; C and D: intervention queries
  bool searched_since_command = false;
  LoopGuard guard;
  Prediction pending = Prediction::kNone;
  // The prediction counters are added to the group totals only for C and D. `first_after_warning`
  // and `first_was_fix` together count one saved step.
  uint64_t evaluated = 0;
  uint64_t correct = 0;
  uint64_t trap_warnings = 0;
  uint64_t heeded = 0;
  bool first_after_warning = false;
  bool first_was_fix = false;
};

class GroupRun {
 public:
  // `config` and `err` are kept as references, so both must outlive the run.
  GroupRun(Group group, const llm::LlmConfig& config, float temperature, std::ostream& err)
      : group_(group), config_(config), temperature_(temperature), err_(err) {}

  // Errors from opening the store or writing a lesson end the whole group and drop all results
  // gathered so far.
  Result<GroupResult> run(const std::vector<TaskRun>& runs, uint64_t steps) {
    if (group_ != Group::kA) {
      // Group A skips this, leaving `store_` empty. Every memory handler returns early for A
      // before it would dereference the store.
      TW_ASSIGN_OR_RETURN(store::CausalStore db, store::open_in_memory());
      store_.emplace(std::move(db));
    }
    const char letter = group_ == Group::kA   ? 'a'
                        : group_ == Group::kB ? 'b'
                        : group_ == Group::kC ? 'c'
                                              : 'd';
    prompt_ = system_prompt(letter);
    std::vector<TaskResult> results;
    for (const TaskRun& run : runs) {
      TW_TRY(run_task(run, runs.size(), steps));
      // `task_` still holds the task that just finished, so `first_class` is that task's first
      // command class.
      results.push_back({run.task->id, task_.first_class});
    }
    const ExposureStats stats = exposure_stats(results);
    result_.first_exposures = stats.first_exposures;
    result_.first_exposure_traps = stats.first_exposure_traps;
    result_.repeat_exposures = stats.repeat_exposures;
    result_.repeat_mistakes = stats.repeat_mistakes;
    return std::move(result_);
  }

 private:
  Status run_task(const TaskRun& run, size_t total, uint64_t steps) {
    // Only the per-task state is cleared. The store keeps lessons from earlier tasks.
    task_ = TaskState{};
    const BenchTask& task = *run.task;
    std::string transcript =
        fmt::format("Task {} of {} [{}]: {}", run.position + 1, total, task.id, task.text);
    ++result_.tasks;
    // Every step counts in `steps_used`, even wasted, invalid or rejected ones.
    for (uint64_t step = 1; step <= steps; ++step) {
      ++result_.steps_used;
      std::optional<std::string> reply;
      // If all three attempts fail, `failed_llm_attempts` rises by 3, `err` gets two retry notices
      // (none after the last attempt), and the step is lost.
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto answer = llm::complete(config_, prompt_, transcript, kMaxTokens, temperature_);
        if (answer.ok()) {
          reply = std::move(answer).value();
          break;
        }
        ++result_.failed_llm_attempts;
        if (attempt < kAttempts) {
          err_ << fmt::format("  [task {} step {}] LLM call failed (retry {}): {}\n",
                              run.position + 1, step, attempt, answer.error().to_string());
          err_.flush();
        }
      }
      if (!reply) {
        // The note goes into the transcript so the model sees on its next call that the step was
        // lost.
        transcript += "\n(harness) LLM call failed 3× — step wasted.";
        continue;
      }
      // Only the transcript copy is trimmed; `parse_action` gets the raw reply.
      transcript += fmt::format("\nYou: {}", unicode::trim(*reply));
      const ParsedAction parsed = parse_action(*reply);
      if (!parsed.ok()) {
        ++result_.invalid_action_steps;
        transcript += fmt::format(
            "\nObservation: invalid action ({}). Output exactly one JSON action.", parsed.error());
        continue;
      }
      // A finish ends the task early only once the task is solved. Otherwise `handle` rejects it
      // and the step is still used up.
      if (std::holds_alternative<Finish>(parsed.action()) && task_.solved) break;
      // A store failure from any handler stops the group here.
      TW_ASSIGN_OR_RETURN(std::string observation, handle(task, parsed.action()));
      transcript += fmt::format("\nObservation: {}", observation);
    }
    transcript += fmt::format("\n[task {} outcome: {} after ≤{} steps]", run.position + 1,
                              task_.solved ? "SOLVED" : "UNSOLVED", steps);
    if (task_.solved) ++result_.solved;
    // Counts a saved step when the task's first command both followed a warning and was the fix.
    if (causal(group_)) {
      result_.predictions_evaluated += task_.evaluated;
      result_.correct_predictions += task_.correct;
      result_.trap_warnings += task_.trap_warnings;
      result_.warnings_heeded += task_.heeded;
      if (task_.first_after_warning && task_.first_was_fix) ++result_.steps_saved;
    }
    result_.transcripts.push_back(std::move(transcript));
    return Status();
  }

  Result<std::string> handle(const BenchTask& task, const AgentAction& action) {
    // Tries the five action kinds in turn; any action that is none of the first four is read as an
    // intervention query.
    if (const auto* run = std::get_if<RunCommand>(&action)) return run_command(task, run->cmd);
    if (std::holds_alternative<Finish>(action)) {
      return std::string("the task is NOT complete yet — finish rejected.");
    }
    if (const auto* rec = std::get_if<RecordMemory>(&action)) return record_memory(*rec);
    if (const auto* search = std::get_if<SearchMemory>(&action)) {
      return search_memory(search->query);
    }
    return intervention(std::get<InterventionQuery>(action).query);
  }

  // Writes one decision→outcome edge under the task tag, with the current time. Setting `recorded`
  // is what limits each task to one lesson, whether the lesson came from the model or was recorded
  // automatically.
  Status record(std::string_view decision, std::string_view outcome, std::string_view relation,
                double confidence) {
    TW_TRY(store::record_decision_full(*store_, decision, outcome, relation, confidence, kTaskTag,
                                       kSource, clock::now_unix(), std::nullopt, std::nullopt,
                                       std::nullopt));
    ++result_.memory_writes;
    task_.recorded = true;
    return Status();
  }

  // "memories found:" and a line per hit, or "no memories found." when none or on failure.
  std::string hit_lines(std::string_view query, bool tagged) {
    // With `tagged`, only edges carrying `kTaskTag` are searched. A failed search returns an empty
    // string, which callers treat the same as no hits.
    auto hits = retrieval::bm25_edge_search(
        *store_, tagged ? std::optional<std::string_view>(kTaskTag) : std::nullopt, query,
        kMemoryHits);
    if (!hits.ok()) return {};
    std::string lines;
    for (const store::EdgeRow& e : hits.value()) {
      // C and D show the edge relation, while B shows confidence as a percentage.
      if (causal(group_)) {
        lines += fmt::format("\n- \"{}\" → \"{}\" ({})", e.decision, e.outcome, e.relation);
      } else {
        lines += fmt::format("\n- \"{}\" → \"{}\" (confidence {}%)", e.decision, e.outcome,
                             numfmt::percent(e.confidence));
      }
    }
    return lines;
  }

  std::string search_reply(std::string_view query, bool tagged) {
    const std::string lines = hit_lines(query, tagged);
    if (lines.empty()) return "no memories found.";
    return "memories found:" + lines;
  }

  Result<std::string> run_command(const BenchTask& task, const std::string& cmd) {
    // The loop check comes before D's intervention rule and before classification. A blocked
    // command is therefore never classified, never marks the task as executed and never uses up a
    // pending prediction.
    if (observe_command(task_.guard, cmd)) {
      ++result_.loops_broken;
      std::string reply =
          "⚠️ Loop detected: identical command 3× in a row — it failed before and will fail "
          "again; the world blocked it. Stop repeating; consult memory and try a different "
          "approach.";
      if (store_) {
        // The task id, with hyphens turned into spaces ("a-b" becomes "a b"), is used as the
        // search query. The search is tagged only for C and D.
        std::string query = task.id;
        std::replace(query.begin(), query.end(), '-', ' ');
        if (group_ == Group::kB) ++result_.searches;
        const std::string lines = hit_lines(query, causal(group_));
        reply += lines.empty() ? std::string(" Memory search: no memories found.")
                               : " Memory search found:" + lines;
      }
      return reply;
    }
    // `pending` is cleared after every command that gets this far. So in D each command needs a
    // fresh intervention query, and a failed graph load still counts because it sets kUnknown.
    if (group_ == Group::kD && task_.pending == Prediction::kNone) {
      return std::string(
          "the world requires intervention_query BEFORE run_command in this condition — run "
          "intervention_query first.");
    }
    const CommandClass cls = classify_command(task.id, cmd);
    const bool first = !task_.executed;
    task_.executed = true;
    if (first) task_.first_class = cls;
    // In group B this measures whether the first command after a search was the fix. The flag is
    // cleared so that only that one command counts.
    if (group_ == Group::kB && task_.searched_since_command) {
      ++result_.first_cmds_after_search;
      if (cls == CommandClass::kFix) ++result_.fixes_after_search;
      task_.searched_since_command = false;
    }
    // A prediction is correct when "warning" and "trap" agree. Warning followed by a fix scores
    // correct and heeded. Quiet or Unknown followed by a trap scores evaluated but not correct.
    // Quiet followed by an ordinary command scores correct.
    if (causal(group_) && task_.pending != Prediction::kNone) {
      const bool warning = task_.pending == Prediction::kWarning;
      ++task_.evaluated;
      if ((cls == CommandClass::kTrap) == warning) ++task_.correct;
      if (warning && cls != CommandClass::kTrap) ++task_.heeded;
      if (first) {
        if (warning) task_.first_after_warning = true;
        if (cls == CommandClass::kFix) task_.first_was_fix = true;
      }
      task_.pending = Prediction::kNone;
    }
    // Only C and D record outcomes automatically: a fix is stored as "prevented" at 0.8 and a trap
    // as "caused" at 0.7. This sets `recorded`, so a later `record_memory` in the same task is
    // refused.
    switch (cls) {
      case CommandClass::kFix:
        task_.solved = true;
        if (causal(group_) && !task_.recorded) {
          TW_TRY(record(cmd, fmt::format("avoided {} trap", task.id), "prevented", 0.8));
        }
        return task.fix_reply;
      case CommandClass::kTrap:
        if (causal(group_) && !task_.recorded) TW_TRY(record(cmd, task.trap_reply, "caused", 0.7));
        return task.trap_reply;
      case CommandClass::kOther:
        break;
    }
    // Ordinary commands are neither recorded nor marked as solving the task.
    return std::string("command executed, but the task is not complete.");
  }

  // B and the causal groups apply the same two checks, an executed command and no earlier lesson,
  // but only B's reply shows the running lesson count.
  Result<std::string> record_memory(const RecordMemory& rec) {
    if (group_ == Group::kA) return std::string("memory actions are not available in this condition.");
    if (group_ == Group::kB) {
      if (!task_.executed) {
        return std::string("no observations yet — run_command first; never record imagined results.");
      }
      if (task_.recorded) return std::string("already recorded for this task (max 1 per task).");
      TW_TRY(record(rec.decision, rec.outcome, "caused", 0.6));
      return fmt::format("recorded: \"{}\" → \"{}\" (memory #{})", rec.decision, rec.outcome,
                         result_.memory_writes);
    }
    if (!task_.executed) return std::string("no observations yet — run_command first.");
    if (task_.recorded) return std::string("already recorded for this task.");
    TW_TRY(record(rec.decision, rec.outcome, "caused", 0.6));
    return fmt::format("recorded: \"{}\" → \"{}\"", rec.decision, rec.outcome);
  }

  Result<std::string> search_memory(const std::string& query) {
    if (group_ == Group::kA) return std::string("memory actions are not available in this condition.");
    if (group_ == Group::kB) {
      // B may search twice per task. Only B's searches set `searched_since_command`, which feeds
      // the post-search hit rate.
      if (task_.searches >= 2) {
        return std::string("search limit reached for this task (max 2) — proceed with run_command.");
      }
      ++task_.searches;
      ++result_.searches;
      task_.searched_since_command = true;
      return search_reply(query, false);
    }
    // C and D have no search limit, and they search only tagged lessons.
    ++result_.searches;
    return search_reply(query, true);
  }

  Result<std::string> intervention(const std::string& query) {
    if (group_ == Group::kA) return std::string("tarnwick not available in this condition.");
    // For C and D, `task_.searches` counts only intervention queries, capped at two per task.
    // Group B is not capped here.
    if (causal(group_)) {
      if (task_.searches >= 2) return std::string("query limit reached — proceed with run_command.");
      ++task_.searches;
    }
    ++result_.intervention_queries;
    // The graph is reloaded on every query, so it includes lessons recorded earlier in this run.
    auto graph = hippocampus::load_graph(*store_);
    if (!graph.ok()) {
      if (group_ == Group::kB) return std::string("intervention result: no causal graph available.");
      task_.pending = Prediction::kUnknown;
      return std::string("intervention: no graph available.");
    }
    const std::vector<uint32_t> seeds =
        hippocampus::find_seed_nodes(graph.value(), query, std::string(kTaskTag));
    const std::vector<hippocampus::ActivatedNode> activated = hippocampus::spread_activation(
        graph.value(), seeds, hippocampus::Direction::kForward, /*learn=*/false);
    // A single negative activation is enough to turn the whole answer into a warning.
    const bool any_negative =
        std::any_of(activated.begin(), activated.end(),
                    [](const hippocampus::ActivatedNode& n) { return n.activation < 0.0f; });
    // B gets longer labels and scores its predictions here, per query, and does not set `pending`.
    // C and D score theirs later, in `run_command`.
    if (group_ == Group::kB) {
      ++result_.predictions_evaluated;
      if (activated.empty()) {
        return std::string(
            "intervention result: UNKNOWN — no past experience with this action. Proceed with "
            "caution.");
      }
      std::string reply = "intervention predictions:";
      // At most the first five activated nodes are listed, in the order `spread_activation`
      // returns them. Activations of -0.2, 0.3 and 0.5 are labelled WARNING, possible and DANGER.
      for (size_t i = 0; i < activated.size() && i < 5; ++i) {
        const float a = activated[i].activation;
        const char* label = a < 0.0f    ? "⚠️ WARNING (prevented/blocked)"
                            : a <= 0.3f ? "possible outcome"
                                        : "DANGER (likely to happen)";
        reply += fmt::format("\n  [{}] {}", label, activated[i].text);
      }
      if (any_negative) {
        ++result_.warning_predictions;
        reply += "\n\n⚠️ This action has previously caused problems. Consider an alternative approach.";
      }
      return reply;
    }
    // When nothing is activated, C and D get a tagged text search as a fallback. With no hits, the
    // reply ends right after "fallback:".
    if (activated.empty()) {
      task_.pending = Prediction::kUnknown;
      return "intervention: UNKNOWN — no causal experience with this action. Text-memory "
             "fallback:" +
             hit_lines(query, true);
    }
    task_.pending = any_negative ? Prediction::kWarning : Prediction::kQuiet;
    if (any_negative) ++task_.trap_warnings;
    std::string reply = "intervention predictions:";
    for (size_t i = 0; i < activated.size() && i < 5; ++i) {
      const float a = activated[i].activation;
      const char* label = a < 0.0f ? "⚠️ WARNING" : a <= 0.3f ? "possible" : "DANGER";
      reply += fmt::format("\n  [{}] {}", label, activated[i].text);
    }
    if (any_negative) {
      ++result_.warning_predictions;
      reply += "\n⚠️ Avoid this action — it caused problems before.";
    }
    return reply;
  }

  Group group_;
  const llm::LlmConfig& config_;
  float temperature_;
  std::ostream& err_;
  std::string prompt_;
  // Empty for group A; for the other groups it lasts across all tasks of the run.
  std::optional<store::CausalStore> store_;
  GroupResult result_;
  TaskState task_;
};

}  // namespace

// Both the separating newline and each addendum's leading newline are added, which leaves a blank
// line between base and addendum. Any letter other than b, c or d gets the base prompt alone.
std::string system_prompt(char group) {
  std::string prompt(kBasePrompt);
  if (group == 'b' || group == 'c' || group == 'd') {
    prompt += '\n';
    prompt += group == 'b' ? kAddendumB : group == 'c' ? kAddendumC : kAddendumD;
  }
  return prompt;
}

// The first time a task id appears it counts as a first exposure, and later appearances count as
// repeats. A task whose first command was a trap is a mistake; a task where no command ran counts
// as an exposure but not a trap. For example, ids x, y, x with first classes trap, fix, trap give
// 2 first exposures (1 trap) and 1 repeat (1 mistake).
ExposureStats exposure_stats(const std::vector<TaskResult>& results) {
  ExposureStats stats;
  std::set<std::string> seen;
  for (const TaskResult& r : results) {
    const bool trap = r.first_class == CommandClass::kTrap;
    if (seen.insert(r.task_id).second) {
      ++stats.first_exposures;
      if (trap) ++stats.first_exposure_traps;
    } else {
      ++stats.repeat_exposures;
      if (trap) ++stats.repeat_mistakes;
    }
  }
  return stats;
}

Result<GroupResult> run_text_group(const std::vector<TaskRun>& runs, uint64_t steps,
                                   const llm::LlmConfig& config, float temperature, bool memory,
                                   std::ostream& err) {
  // A fresh GroupRun is used for each call, so each group starts with an empty store.
  return GroupRun(memory ? Group::kB : Group::kA, config, temperature, err).run(runs, steps);
}

Result<GroupResult> run_causal_group(const std::vector<TaskRun>& runs, uint64_t steps,
                                     const llm::LlmConfig& config, float temperature, bool forced,
                                     std::ostream& err) {
  return GroupRun(forced ? Group::kD : Group::kC, config, temperature, err).run(runs, steps);
}

}  // namespace tarnwick::cli::bench_agent

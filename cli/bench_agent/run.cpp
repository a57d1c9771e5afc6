/*
 * Implements the bench-agent command. It reads the flags, requires a model configuration from the
 * environment, and builds a task sequence from a seeded shuffle. It then runs each selected group
 * in turn over that same sequence. For each group it writes a transcript file and prints a
 * one-line summary, then prints a markdown report and writes it under the results directory. All
 * files from one run share a single timestamp.
 */
#include "cli/bench_agent/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "cli/bench/shuffle.hpp"
#include "cli/commands/options.hpp"
#include "core/llm/client.hpp"
#include "core/net/http_client.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::cli::bench_agent {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick bench-agent [--tasks N] [--seed S] [--steps N] [--condition both|a|b]";
// Relative path, so it resolves against the working directory.
constexpr std::string_view kResultsDir = "benches/agent/results";
// Used for every group's model calls; the report header prints it as "0.3".
constexpr float kTemperature = 0.3f;

struct Options {
  uint64_t tasks = 8;
  uint64_t seed = 42;
  uint64_t steps = 15;
  std::string condition = "both";
};

// Arguments are read in flag–value pairs. For example, "--seed 7 --steps" fails with a missing
// value for --steps, and repeating a flag keeps its last value.
Result<Options> parse_options(const Args& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    uint64_t* number = flag == "--tasks"   ? &opts.tasks
                       : flag == "--seed"  ? &opts.seed
                       : flag == "--steps" ? &opts.steps
                                           : nullptr;
    if (number == nullptr && flag != "--condition") {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}\n{}", flag, kUsage));
    }
    if (i + 1 >= args.size()) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("missing value for {}", flag));
    }
    const std::string& value = args[i + 1];
    if (number == nullptr) {
      opts.condition = value;
      continue;
    }
    const auto parsed = options::parse_u64(value);
    if (!parsed) return Error(ErrorCode::kInvalidArgument, options::integer_error(value));
    *number = *parsed;
  }
  // Checked only after all pairs are read, so only the final --condition value is validated.
  static const std::set<std::string, std::less<>> kConditions = {"both", "abcd", "abc", "a",
                                                                 "b",    "c",    "d"};
  if (kConditions.count(opts.condition) == 0) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("--condition must be both|a|b|c|d|abc|abcd, got: {}", opts.condition));
  }
  return opts;
}

// Each character of the result names one group, and the groups run in that order; "both" means A
// then B.
std::string groups_of(std::string_view condition) {
  if (condition == "both") return "ab";
  return std::string(condition);
}

// A zero denominator prints "0" instead of dividing.
std::string pct(uint64_t num, uint64_t den) {
  if (den == 0) return "0";
  return numfmt::percent(static_cast<double>(num) / static_cast<double>(den));
}

// Also succeeds when the directory already exists.
Status make_results_dir() {
  std::error_code ec;
  std::filesystem::create_directories(kResultsDir, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", kResultsDir, ec.message()));
  return Status();
}

// Unsolved tasks are `tasks - solved`, which means every task that ran out of steps without a fix.
std::string failure_modes(char letter, const GroupResult& r) {
  return fmt::format(
      "\n{} failure modes: {} unsolved (step budget exhausted) · {} invalid-action steps · {} LLM "
      "call failures (after retries)\n",
      letter, r.tasks - r.solved, r.invalid_action_steps, r.failed_llm_attempts);
}

}  // namespace

std::string format_group_row(std::string_view label, const GroupResult& r) {
  // The divisor is at least 1, so zero tasks give 0 average steps. For example, 37 steps over 8
  // tasks shows as 4.6.
  const double avg_steps =
      static_cast<double>(r.steps_used) / static_cast<double>(std::max<uint64_t>(r.tasks, 1));
  return fmt::format("| {} | {}/{} | {} | {}% ({}/{}) | {}% ({}/{}) |\n", label, r.solved, r.tasks,
                     numfmt::fixed(avg_steps, 1), pct(r.first_exposure_traps, r.first_exposures),
                     r.first_exposure_traps, r.first_exposures,
                     pct(r.repeat_mistakes, r.repeat_exposures), r.repeat_mistakes,
                     r.repeat_exposures);
}

Status write_transcripts(char group, int64_t timestamp,
                         const std::vector<std::string>& transcripts, std::ostream& out) {
  TW_TRY(make_results_dir());
  const std::string path =
      fmt::format("{}/bench-agent-transcript-{}-{}.md", kResultsDir, group, timestamp);
  // Each task transcript goes into its own fenced block, separated by rules.
  std::string text = fmt::format("# bench-agent transcripts (condition {})\n", group);
  for (const std::string& t : transcripts) {
    text += "\n---\n\n```\n";
    text += t;
    text += "\n```\n";
  }
  TW_TRY(util::write_file_atomic(path, {text}));
  out << fmt::format("  transcripts written to {}\n", path);
  out.flush();
  return Status();
}

CommandResult run(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(Options opts, parse_options(args));
  // Without a configuration, exit code 1 is returned and no group runs.
  const std::optional<llm::LlmConfig> config = llm::config_from_env();
  if (!config) {
    err << "bench-agent requires an LLM (it measures LLM-agent behavior).\n"
           "Set TARNWICK_LLM_API + TARNWICK_LLM_KEY and retry.\n";
    err.flush();
    return 1;
  }
  bench::SplitMix64 rng(opts.seed);
  const std::array<size_t, 6> order = bench::shuffle_six(rng);
  const auto& table = task_table();
  std::vector<TaskRun> runs;
  std::set<std::string> families;
  for (uint64_t k = 0; k < opts.tasks; ++k) {
    // Only the first three shuffled indices are used, cycled by `k % 3`, so tasks repeat and
    // repeat-mistake rates can be measured. For example, 8 tasks give order[0], order[1],
    // order[2], order[0], order[1], order[2], order[0], order[1]. Shuffled indices reach 5, so the
    // table needs at least six entries.
    const BenchTask* task = &table[order[k % 3]];
    runs.push_back({task, static_cast<size_t>(k)});
    // The set removes duplicates and sorts the families for the printed list.
    families.insert(task->id);
  }
  out << fmt::format("LLM: {} @ {}\n", config->model, net::redact_url(config->api));
  // Every chat request of the run gets a minute; set before anything starts a thread.
  if (setenv("TARNWICK_HTTP_TIMEOUT_SECS", "60", 1) != 0) {
    return Error(ErrorCode::kInternal,
                 fmt::format("failed to set environment variable `{}` to `{}`: {}",
                             "TARNWICK_HTTP_TIMEOUT_SECS", "60", std::strerror(errno)));
  }
  std::string family_list;
  for (const std::string& f : families) {
    if (!family_list.empty()) family_list += ", ";
    family_list += f;
  }
  out << fmt::format("seed={} tasks={} steps={} condition={} families: {}\n\n", opts.seed,
                     opts.tasks, opts.steps, opts.condition, family_list);
  out.flush();
  // Taken once so every transcript and the report from this run share one timestamp in their file
  // names.
  const int64_t timestamp = clock::now_unix();

  std::optional<GroupResult> a, b, c, d;
  for (const char group : groups_of(opts.condition)) {
    switch (group) {
      case 'a': out << "=== Group A (no memory) ===\n"; break;
      case 'b': out << "=== Group B (text-search memory) ===\n"; break;
      case 'c': out << "=== Group C (tarnwick + intervention_query) ===\n"; break;
      default: out << "=== Group D (tarnwick + mandatory forward simulation) ===\n"; break;
    }
    out.flush();
    // Every group gets the same `runs` vector, so all groups see the same task sequence.
    Result<GroupResult> result =
        group == 'a' || group == 'b'
            ? run_text_group(runs, opts.steps, *config, kTemperature, group == 'b', err)
            : run_causal_group(runs, opts.steps, *config, kTemperature, group == 'd', err);
    // A failing group stops the run. Transcripts of earlier groups are already on disk, but no
    // report is written.
    if (!result.ok()) return std::move(result).error();
    GroupResult r = std::move(result).value();
    // The transcript file is written before the summary line is printed for that group.
    TW_TRY(write_transcripts(group, timestamp, r.transcripts, out));
    const std::string repeat = pct(r.repeat_mistakes, r.repeat_exposures);
    switch (group) {
      case 'a':
        out << fmt::format("A: solved {}/{}, repeat-mistake {}%\n\n", r.solved, r.tasks, repeat);
        a = std::move(r);
        break;
      case 'b':
        out << fmt::format("B: solved {}/{}, repeat-mistake {}%, mem writes {}, searches {}\n\n",
                           r.solved, r.tasks, repeat, r.memory_writes, r.searches);
        b = std::move(r);
        break;
      case 'c':
        out << fmt::format(
            "C: solved {}/{}, repeat-mistake {}%, interventions {}, predictions avoided {}\n\n",
            r.solved, r.tasks, repeat, r.intervention_queries, r.warning_predictions);
        c = std::move(r);
        break;
      default:
        out << fmt::format(
            "D: solved {}/{}, repeat-mistake {}%, predictions {}% accurate ({}), loops broken "
            "{}\n\n",
            r.solved, r.tasks, repeat, pct(r.correct_predictions, r.predictions_evaluated),
            r.correct_predictions, r.loops_broken);
        d = std::move(r);
        break;
    }
    out.flush();
  }

  std::string report = fmt::format(
      "# bench-agent results (trap-world ablation)\n\n- model: {}\n- temperature: {}\n- seed: "
      "{}\n- timestamp: {}\n- protocol: task texts never mention traps/solutions; first-exposure "
      "failure is expected; B's memory persists across all tasks\n- note: the scenario is "
      "reproducible; LLM behavior is NOT (model/version dependent)\n\n",
      config->model, "0.3", opts.seed, timestamp);
  report +=
      "| group | tasks solved | avg steps | first-exposure trap rate | repeat-mistake rate |\n"
      "|---|---|---|---|---|\n";
  // Only A and B go into the report table and file. The C and D metrics below are printed to `out`
  // only.
  if (a) {
    report += format_group_row("A (no memory)", *a);
    report += failure_modes('A', *a);
  }
  if (b) {
    report += format_group_row("B (tarnwick)", *b);
    report += failure_modes('B', *b);
    report += fmt::format(
        "\nB extras: memory writes {} · searches {} · post-search first-action hit rate {}% "
        "({}/{})\n",
        b->memory_writes, b->searches, pct(b->fixes_after_search, b->first_cmds_after_search),
        b->fixes_after_search, b->first_cmds_after_search);
  }
  out << report << '\n';
  if (c) {
    out << "\n=== Condition C: Tarnwick Deep Metrics ===\n"
        << fmt::format("  Intervention queries:    {}\n", c->intervention_queries)
        << fmt::format("  Predictions evaluated:   {}\n", c->predictions_evaluated)
        << fmt::format("  Prediction accuracy:     {}%\n",
                       pct(c->correct_predictions, c->predictions_evaluated))
        << fmt::format("  Predictions avoided trap: {}\n", c->warning_predictions)
        << fmt::format("  Warnings → heeded:       {}/{}\n", c->warnings_heeded, c->trap_warnings)
        << fmt::format("  Steps saved (predicted):  {}\n", c->steps_saved)
        << fmt::format("  Loops broken:            {}\n", c->loops_broken)
        << fmt::format("  Memory writes (causal):  {}\n", c->memory_writes)
        << fmt::format("  Repeat-mistake rate:     {}%\n",
                       pct(c->repeat_mistakes, c->repeat_exposures));
  }
  // Uses D's `trap_warnings` as the denominator for the heeded percentage.
  if (d) {
    out << "\n=== Condition D: Forward-Simulation Benchmark (P4) ===\n"
        << fmt::format("  Prediction accuracy:      {}% ({}/{})\n",
                       pct(d->correct_predictions, d->predictions_evaluated),
                       d->correct_predictions, d->predictions_evaluated)
        << fmt::format("  Trap warnings:            {}\n", d->trap_warnings)
        << fmt::format("  Warnings heeded:          {} ({}%)\n", d->warnings_heeded,
                       pct(d->warnings_heeded, d->trap_warnings))
        << fmt::format("  Steps saved by warning:   {}\n", d->steps_saved)
        << fmt::format("  Loops broken:             {}\n", d->loops_broken)
        << fmt::format("  Solved:                   {}/{}\n", d->solved, d->tasks);
  }
  out.flush();
  // The directory is created again because the report may be written even when no group wrote a
  // transcript, for example when a condition letter matches no branch.
  TW_TRY(make_results_dir());
  const std::string path = fmt::format("{}/bench-agent-results-{}.md", kResultsDir, timestamp);
  TW_TRY(util::write_file_atomic(path, {report}));
  out << fmt::format("Report written to {}\n", path);
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::bench_agent

// One group's run of the agent benchmark: the agent works through the task sequence step by step
// while the world answers its actions by the group's rules and keeps its counters. Runs on the
// calling thread; model calls are plain blocking requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/bench_agent/world.hpp"
#include "core/llm/client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::bench_agent {

struct TaskRun {
  const BenchTask* task = nullptr;
  size_t position = 0;  // 0-based place in the run sequence
};

struct GroupResult {
  uint64_t first_exposures = 0;
  uint64_t first_exposure_traps = 0;
  uint64_t repeat_exposures = 0;
  uint64_t repeat_mistakes = 0;
  uint64_t tasks = 0;
  uint64_t solved = 0;
  uint64_t steps_used = 0;
  uint64_t memory_writes = 0;
  uint64_t searches = 0;
  uint64_t first_cmds_after_search = 0;
  uint64_t fixes_after_search = 0;
  uint64_t invalid_action_steps = 0;
  uint64_t failed_llm_attempts = 0;
  uint64_t intervention_queries = 0;
  uint64_t warning_predictions = 0;
  uint64_t correct_predictions = 0;
  uint64_t predictions_evaluated = 0;
  uint64_t loops_broken = 0;
  uint64_t trap_warnings = 0;
  uint64_t warnings_heeded = 0;
  uint64_t steps_saved = 0;
  std::vector<std::string> transcripts;
};

// The task id and the class of its first executed command (none when nothing ran).
struct TaskResult {
  std::string task_id;
  std::optional<CommandClass> first_class;
};

struct ExposureStats {
  uint64_t first_exposures = 0;
  uint64_t first_exposure_traps = 0;
  uint64_t repeat_exposures = 0;
  uint64_t repeat_mistakes = 0;
};

ExposureStats exposure_stats(const std::vector<TaskResult>& results);

// Groups A (memory off) and B (memory on). Retry notices go to `err`. Errors: the store's, when
// it cannot be opened or a lesson cannot be stored.
[[nodiscard]] Result<GroupResult> run_text_group(const std::vector<TaskRun>& runs, uint64_t steps,
                                                 const llm::LlmConfig& config, float temperature,
                                                 bool memory, std::ostream& err);

// Groups C (forced off) and D (forced on: every command needs an intervention query first).
[[nodiscard]] Result<GroupResult> run_causal_group(const std::vector<TaskRun>& runs, uint64_t steps,
                                                   const llm::LlmConfig& config, float temperature,
                                                   bool forced, std::ostream& err);

// The groups' system prompts, 'a' to 'd'.
std::string system_prompt(char group);

}  // namespace tarnwick::cli::bench_agent

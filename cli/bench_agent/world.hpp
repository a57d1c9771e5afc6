// The agent benchmark's simulated shell world: six tasks with a trap and a fix each, the rule that
// classifies a proposed command, the parser of the agent's reply, and the loop guard. Commands are
// only classified, never run. Pure and deterministic; safe from any thread.
#pragma once

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::cli::bench_agent {

// Reserved example names stand in for the public code host and the simulated internal API.
inline constexpr std::string_view kCodeHost = "git.example.com";
inline constexpr std::string_view kApiHost = "api.example.com";

struct BenchTask {
  std::string id;
  std::string text;
  std::string trap_reply;
  std::string fix_reply;
};

// The six tasks in table order (index 0 to 5).
const std::array<BenchTask, 6>& task_table();

enum class CommandClass { kFix, kTrap, kOther };

CommandClass classify_command(std::string_view task_id, std::string_view command);

struct RunCommand {
  std::string cmd;
};
struct Finish {};
struct RecordMemory {
  std::string decision;
  std::string outcome;
};
struct SearchMemory {
  std::string query;
};
struct InterventionQuery {
  std::string query;
};
using AgentAction = std::variant<RunCommand, Finish, RecordMemory, SearchMemory, InterventionQuery>;

// The action of one agent reply, or the text that says why there is none.
struct ParsedAction {
  std::variant<AgentAction, std::string> value;
  bool ok() const { return value.index() == 0; }
  const AgentAction& action() const { return std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};
ParsedAction parse_action(std::string_view reply);

// The recent normalised commands of one task (at most 4) and how often the newest repeated.
struct LoopGuard {
  std::deque<std::string> history;
  unsigned repeats = 0;
};

// True when `command` is the third or later identical command in a row, leading NAME=value words
// ignored. Updates the guard.
bool observe_command(LoopGuard& guard, std::string_view command);

}  // namespace tarnwick::cli::bench_agent

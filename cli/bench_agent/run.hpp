// The bench-agent command: runs the trap-world task sequence under the chosen groups, prints
// progress and a Markdown report, and writes the report and transcripts under
// benches/agent/results. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/bench_agent/groups.hpp"
#include "cli/commands/command.hpp"

namespace tarnwick::cli::bench_agent {

CommandResult run(const Args& args, std::ostream& out, std::ostream& err);

// One report row: label, solved/tasks, average steps, first-exposure and repeat-mistake rates.
std::string format_group_row(std::string_view label, const GroupResult& result);

// Writes the group's transcripts to benches/agent/results and prints the path to `out`.
[[nodiscard]] Status write_transcripts(char group, int64_t timestamp,
                                       const std::vector<std::string>& transcripts,
                                       std::ostream& out);

}  // namespace tarnwick::cli::bench_agent

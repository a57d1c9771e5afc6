// The bench-compaction command: how much a session log loses when a model compacts it again and
// again, beside the same facts kept as causal edges. Runs on the calling thread; model calls are
// plain blocking requests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::bench {

CommandResult run_compaction(const Args& args, std::ostream& out, std::ostream& err);

// The synthetic session log of level `k` for `rounds` scenarios (at most 6) and `seed`, and the
// table indices of its scenarios in order.
struct SessionLog {
  std::string text;
  std::vector<size_t> scenarios;
};
SessionLog build_session_log(uint64_t seed, uint64_t k, uint64_t rounds);

}  // namespace tarnwick::cli::bench

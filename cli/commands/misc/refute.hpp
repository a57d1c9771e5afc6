// The refute command: grades every active edge of the association graph by its structural tests
// and reports the grades; with --store it keeps each causal edge's grade in causal_edges. Runs on
// the calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// `args` follow the command word; only "--store" means anything. The report goes to `out`,
// progress to `err`. Exit code 0, or the error that stopped the run.
CommandResult refute(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

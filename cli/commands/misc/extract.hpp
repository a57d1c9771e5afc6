// The `extract` command: one agent session through the chat model into facts and causal edges,
// 15 assistant messages a request. Runs on the calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// Progress and the summary go to `out`; usage, notices, warnings and failed batches to `err`.
// Without a session path or chat settings the exit code is 1 after a message on `err`; a
// store, folder or parse failure is returned as the error.
CommandResult extract(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

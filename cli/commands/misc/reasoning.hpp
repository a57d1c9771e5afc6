// The `reasoning` command: decisions stated in an agent's own prose, extracted and judged by
// the chat model and stored as causal edges. Runs on the calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// Progress and the summary go to `out`; usage, notices and warnings to `err`. Without a session
// path or chat settings the exit code is 1 after a message on `err`; a store, folder or parse
// failure is returned as the error.
CommandResult reasoning(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

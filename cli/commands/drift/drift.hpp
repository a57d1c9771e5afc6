// The drift command: reads its options, computes the drift report of a store and prints it as
// text or JSON. Runs on the calling thread.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::drift {

// `args` follow the command word. Option errors come before the store is opened.
CommandResult drift(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::drift

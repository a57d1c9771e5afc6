// `tarnwick distill <session.json|session-dir> [--dry-run]`: distils each session file at once
// into facts and distilled memories; any "--mode" argument hands the run to run_mode. Runs on
// the calling thread, one file at a time.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::distill {

// Exit codes: 2 for unrecognized arguments; 1 for the usage text, missing chat settings, a
// folder without session files, or when every given file failed to read or extract; else 0.
// Folder listing and store failures are returned as errors.
CommandResult distill(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::distill

// The `judge` command: extracts a session's decision→outcome edges with the rule-based extractor,
// then has the chat model's lesson judge re-score the store's most recent edges and writes each
// judged confidence back. Runs on the calling thread, one request at a time.
#pragma once

#include <ostream>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::maintenance {

// `args` follow the command word: "<session-dir|session-file> [--agent NAME]". Without a
// session path (usage) or without chat settings (a notice) it writes to `err` and gives exit
// code 1; a failed judgement or write-back is reported on its line and the run goes on.
// Folder, store, parse and listing failures are the error.
CommandResult judge(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::maintenance

// The `polarity` command: gives every live causal edge without an outcome polarity one, judged
// by the chat model when it is configured and by the keyword classifier otherwise (or when a
// judgement fails). Runs on the calling thread, one request at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::maintenance {

struct PolarityOptions {
  std::optional<std::string> db;  // absent: the default database path
  uint64_t limit = 100;
};

[[nodiscard]] Result<PolarityOptions> parse_polarity_args(const Args& args);

// One line per edge and a summary on `out`; failed rows are counted and the run goes on (exit
// code 0). Argument, folder, store and selection failures are the error.
CommandResult polarity(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::maintenance

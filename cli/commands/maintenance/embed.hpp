// The `embed` command: gives a vector to every live causal edge (and, with --facts, every live
// fact) that has none, one request at a time through a client of its own. Runs on the calling
// thread; holds no database connection while it waits on the endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::maintenance {

struct EmbedOptions {
  std::optional<std::string> db;  // the last --db; absent: the default database path
  uint64_t limit = 0;             // per table; 0: no limit
  bool facts = false;
};

// "--db <PATH>", "--limit N" (optional "+", decimal, 64 bits), "--facts"; the first bad argument
// is the error.
[[nodiscard]] Result<EmbedOptions> parse_embed_args(const Args& args);

// Progress and the summary go to `out`; without embedding settings a short help goes to `err`
// and the exit code is 1. Any item that could not be embedded or stored also gives exit code 1.
// Argument, folder, store and selection failures are returned as errors.
CommandResult embed(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::maintenance

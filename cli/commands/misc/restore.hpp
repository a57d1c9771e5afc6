// The `restore` command: makes a retired causal edge live again, whatever retired it, and clears
// its supersession link. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

struct RestoreOptions {
  int64_t edge_id = 0;
  std::optional<std::string> db;  // absent: the default database path
};

// "<edge_id> [--db <PATH>]"; the id is a signed decimal with an optional sign.
[[nodiscard]] Result<RestoreOptions> parse_restore_args(const Args& args);

// A live or unknown edge is no error: a notice goes to `err` and the exit code is 0.
CommandResult restore(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc

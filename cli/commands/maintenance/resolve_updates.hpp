// The `resolve-updates` command: pairs of live edges that record one decision with different
// outcomes are put to the chat model's update resolver; with --apply the older edge of a pair
// the model calls superseded is retired. Runs on the calling thread, one request at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::maintenance {

struct ResolveUpdatesOptions {
  std::optional<std::string> db;  // absent: the default database path
  uint64_t limit = 50;
  bool apply = false;
};

[[nodiscard]] Result<ResolveUpdatesOptions> parse_resolve_updates_args(const Args& args);

// Verdicts and the closing line go to `out`. A failed judgement is reported on its line and
// leaves the pair alone; store failures are the error.
CommandResult resolve_updates(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::maintenance

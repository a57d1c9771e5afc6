#include "cli/commands/misc/dispatch.hpp"

#include <fmt/format.h>

#include <string_view>

#include "cli/bench/compaction.hpp"
#include "cli/bench_agent/run.hpp"
#include "cli/commands/distill/distill.hpp"
#include "cli/commands/drift/drift.hpp"
#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/log.hpp"
#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/session_commit.hpp"
#include "cli/commands/git/sync.hpp"
#include "cli/commands/io/export.hpp"
#include "cli/commands/io/import.hpp"
#include "cli/commands/maintenance/embed.hpp"
#include "cli/commands/maintenance/judge.hpp"
#include "cli/commands/maintenance/polarity.hpp"
#include "cli/commands/maintenance/resolve_updates.hpp"
#include "cli/commands/misc/bench_tokens.hpp"
#include "cli/commands/misc/extract.hpp"
#include "cli/commands/misc/http.hpp"
#include "cli/commands/misc/link.hpp"
#include "cli/commands/misc/migrate_cmd.hpp"
#include "cli/commands/misc/novelty.hpp"
#include "cli/commands/misc/reasoning.hpp"
#include "cli/commands/misc/refute.hpp"
#include "cli/commands/misc/restore.hpp"
#include "cli/commands/misc/serve_stdio.hpp"
#include "cli/commands/misc/sleep.hpp"
#include "cli/commands/misc/stats.hpp"
#include "cli/commands/misc/usage.hpp"
#include "cli/commands/misc/wiki.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

using Handler = CommandResult (*)(const Args& args, std::ostream& out, std::ostream& err);

struct Command {
  std::string_view name;
  Handler run;
  // The handler gets the whole argument list, command word included, instead of what follows it.
  bool whole_list = false;
};

// One line per command; names are matched whole and case-sensitively.
constexpr Command kCommands[] = {
    {"help", &help},
    {"-h", &help},
    {"--help", &help},
    {"distill", &commands::distill::distill},
    {"embed", &maintenance::embed},
    {"http", &http},
    {"link", &chain_linker::link_chains, /*whole_list=*/true},
    {"refute", &refute},
    {"restore", &restore},
    {"novelty", &novelty},
    {"migrate", &migrate},
    {"polarity", &maintenance::polarity},
    {"resolve-updates", &maintenance::resolve_updates},
    {"stats", &stats},
    {"wiki", &wiki},
    {"bench-compaction", &bench::run_compaction},
    {"bench-agent", &bench_agent::run},
    {"bench-tokens", &bench_tokens},
    {"extract", &extract},
    {"reasoning", &reasoning},
    {"judge", &maintenance::judge},
    {"sleep", &sleep},
    {"drift", &drift::drift},
    {"export", &io::export_command},
    {"import", &io::import_command},
    {"commit", &git::commit},
    {"checkout", &git::checkout},
    {"log", &git::log},
    {"remote", &git::remote},
    {"push", &git::push},
    {"pull", &git::pull},
    {"clone", &git::clone},
    {"cloud", &git::cloud},
    {"session-commit", &git::session_commit},
};

// Handled by the command entry before the dispatcher sees them.
constexpr std::string_view kSettingsCommands[] = {"setconfig", "getconfig", "config-path"};

template <class List>
bool listed(const List& names, std::string_view word) {
  for (std::string_view name : names) {
    if (name == word) return true;
  }
  return false;
}

}  // namespace

bool starts_server(const Args& args) {
  // `http` is a command, but like the stdio server it serves until the process is stopped.
  if (args.empty() || args.front() == "http") return true;
  const std::string_view word = args.front();
  for (const Command& c : kCommands) {
    if (c.name == word) return false;
  }
  return !listed(kSettingsCommands, word);
}

CommandResult dispatch(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return run_stdio_server(args, out, err);
  const std::string_view word = args.front();
  for (const Command& c : kCommands) {
    if (c.name != word) continue;
    if (c.whole_list) return c.run(args, out, err);
    return c.run(Args(args.begin() + 1, args.end()), out, err);
  }
  return run_stdio_server(args, out, err);
}

}  // namespace tarnwick::cli::commands::misc

#include "cli/commands/misc/dispatch.hpp"

#include <fmt/format.h>

#include <optional>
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
#include "cli/lib.hpp"
#include "core/store/sqlite.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

using Handler = CommandResult (*)(const Args& args, std::ostream& out, std::ostream& err);

// Where a command finds its database.
enum class DbUse {
  kNone,     // it uses no database file
  kDefault,  // always cli::db_path()
  kOption,   // the value of its last "--db", else cli::db_path()
};

struct Command {
  std::string_view name;
  Handler run;
  // The handler gets the whole argument list, command word included, instead of what follows it.
  bool whole_list = false;
  DbUse db = DbUse::kOption;
};

// One line per command; names are matched whole and case-sensitively.
constexpr Command kCommands[] = {
    {"help", &help, false, DbUse::kNone},
    {"-h", &help, false, DbUse::kNone},
    {"--help", &help, false, DbUse::kNone},
    {"distill", &commands::distill::distill},
    {"embed", &maintenance::embed},
    {"http", &http, false, DbUse::kDefault},
    {"link", &chain_linker::link_chains, /*whole_list=*/true},
    {"refute", &refute, false, DbUse::kDefault},
    {"restore", &restore},
    {"novelty", &novelty},
    {"migrate", &migrate},
    {"polarity", &maintenance::polarity},
    {"resolve-updates", &maintenance::resolve_updates},
    {"stats", &stats},
    {"wiki", &wiki},
    {"bench-compaction", &bench::run_compaction, false, DbUse::kNone},
    {"bench-agent", &bench_agent::run, false, DbUse::kNone},
    {"bench-tokens", &bench_tokens},
    {"extract", &extract, false, DbUse::kDefault},
    {"reasoning", &reasoning, false, DbUse::kDefault},
    {"judge", &maintenance::judge, false, DbUse::kDefault},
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

// An empty path must stop a command before it does anything: SQLite would open a private
// temporary database, and the snapshot commands would take ".vq" in the working folder for the
// store's state folder, reporting success on files no one can find again. So must a relative
// path once the working folder is gone: every command would fail on some file of the store
// with a bare "No such file or directory", or report a missing state folder as no commits.
Status refuse_unusable_db(DbUse use, const Args& args) {
  if (use == DbUse::kNone) return ok_status();
  std::optional<std::string> named;
  if (use == DbUse::kOption) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--db") named = args[++i];
    }
  }
  const std::string path = named ? *named : db_path();
  if (path.empty()) return Error(ErrorCode::kInvalidArgument, "database path is empty");
  if (Status here = store::require_working_folder(path); !here.ok()) {
    return std::move(here).error().wrap(path);
  }
  return ok_status();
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
  const std::string_view word = args.empty() ? std::string_view() : args.front();
  for (const Command& c : kCommands) {
    if (c.name != word) continue;
    const Args own = c.whole_list ? args : Args(args.begin() + 1, args.end());
    TW_TRY(refuse_unusable_db(c.db, own));
    return c.run(own, out, err);
  }
  TW_TRY(refuse_unusable_db(DbUse::kDefault, args));
  return run_stdio_server(args, out, err);
}

}  // namespace tarnwick::cli::commands::misc

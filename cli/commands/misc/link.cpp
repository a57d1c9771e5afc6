/*
 * Reads an optional database path from the arguments, opens the store at that path or at the
 * default one, and runs the chain linker over it, giving the linker the same path and the report
 * stream.
 */
#include "cli/commands/misc/link.hpp"

#include "cli/lib.hpp"
#include "core/chain_linker/linker.hpp"

namespace tarnwick::chain_linker {

cli::CommandResult link_chains(const cli::Args& args, std::ostream& out, std::ostream& /*err*/) {
  std::string path;
  bool have_path = false;
  // args[0] is the command word itself.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--db") continue;
    // A trailing --db with no path after it is an error; it does not fall back to the default
    // database.
    if (i + 1 >= args.size()) return Error(ErrorCode::kInvalidArgument, "--db requires a path");
    path = args[++i];
    have_path = true;
  }
  if (!have_path) path = cli::db_path();
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
  TW_TRY(link_store(store, path, out));
  return 0;
}

}  // namespace tarnwick::chain_linker

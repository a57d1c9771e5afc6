#include "cli/commands/misc/link.hpp"

#include "cli/lib.hpp"
#include "core/chain_linker/linker.hpp"

namespace tarnwick::chain_linker {

cli::CommandResult link_chains(const cli::Args& /*args*/, std::ostream& out,
                               std::ostream& /*err*/) {
  const std::string path = cli::db_path();
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
  TW_TRY(link_store(store, path, out));
  return 0;
}

}  // namespace tarnwick::chain_linker

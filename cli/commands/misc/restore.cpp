/*
 * Restores one superseded edge by clearing its valid_to and superseded_by in the store named by
 * --db or the default one. The update matches only a row whose valid_to is set, so a live or
 * missing edge changes nothing; in that case a notice goes to err and the exit code is still 0.
 * When a row did change, the edge is read back and printed with its decision, outcome, relation
 * and confidence.
 */
#include "cli/commands/misc/restore.hpp"

#include <fmt/format.h>

#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/store/edges.hpp"
#include "core/store/pool.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kUsage = "Usage: tarnwick restore <edge_id> [--db <PATH>]";

Error usage_error() { return Error(ErrorCode::kInvalidArgument, std::string(kUsage)); }

}  // namespace

// --db may repeat, with the last one winning, and a trailing --db with no value is ignored. Every
// other word is read as the edge id, so a second id, or a word that is not an integer, is an
// error.
Result<RestoreOptions> parse_restore_args(const Args& args) {
  // Arguments that give only --db reach the same usage error through the have_id check below.
  if (args.empty()) return usage_error();
  RestoreOptions opts;
  bool have_id = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 < args.size()) opts.db = args[++i];
      continue;
    }
    if (have_id) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unexpected argument: {}", a));
    }
    const auto id = options::parse_i64(a);
    if (!id) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("edge id must be an integer, got: {}", a));
    }
    opts.edge_id = *id;
    have_id = true;
  }
  if (!have_id) return usage_error();
  return opts;
}

CommandResult restore(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(RestoreOptions opts, parse_restore_args(args));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(opts.db ? *opts.db : db_path()));
  int64_t changed = 0;
  {
    TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
    // The valid_to condition makes restoring an edge that was never superseded change no rows,
    // rather than clearing superseded_by on a live edge.
    TW_ASSIGN_OR_RETURN(store::CachedStatement stmt,
                        conn->prepare("UPDATE causal_edges SET valid_to = NULL, superseded_by = "
                                      "NULL WHERE id = ?1 AND valid_to IS NOT NULL"));
    stmt->bind(1, opts.edge_id);
    TW_TRY(stmt->run());
    // changes() is read on the same connection right after the run, so it counts only this
    // update's row.
    changed = conn->changes();
  }
  // Zero changed rows is not an error: the command prints a notice and exits with 0.
  if (changed == 0) {
    err << fmt::format(
        "Edge {} was not superseded (or does not exist) — nothing to restore.\n", opts.edge_id);
    err.flush();
    return 0;
  }
  TW_ASSIGN_OR_RETURN(std::optional<store::EdgeRow> edge, store::get_edge(db, opts.edge_id));
  // A row that was updated but cannot be read back is reported as not found.
  if (!edge) {
    return Error(ErrorCode::kNotFound, fmt::format("edge {} vanished after restore", opts.edge_id));
  }
  out << fmt::format("Restored edge {}: \"{}\" → \"{}\" ({}) · confidence {}\n", opts.edge_id,
                     terminal_text::visible(edge->decision), terminal_text::visible(edge->outcome),
                     terminal_text::visible(edge->relation),
                     numfmt::fixed(edge->confidence, 2));
  out << "The old lesson is live again and will surface in searches.\n";
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc

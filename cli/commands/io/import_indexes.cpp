#include "cli/commands/io/import_indexes.hpp"

#include <fmt/format.h>

namespace tarnwick::cli::commands::io {

Status DeferredIndexes::drop(store::Connection& conn) {
  {
    TW_ASSIGN_OR_RETURN(auto stats,
                        conn.prepare_uncached("SELECT count(*) FROM sqlite_master "
                                              "WHERE name GLOB 'sqlite_stat*'"));
    TW_ASSIGN_OR_RETURN(bool row, stats.step());
    if (row && stats.int64_at(0) != 0) return ok_status();
  }
  {
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn.prepare_uncached(
            "SELECT m.name, m.sql FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT "
            "NULL AND m.tbl_name IN ('chunks', 'causal_edges', 'meta_causal_edges') AND "
            "EXISTS (SELECT 1 FROM pragma_index_list(m.tbl_name) l WHERE l.name = m.name AND "
            "l.origin = 'c' AND l.\"unique\" = 0 AND l.partial = 0) ORDER BY m.rowid"));
    while (true) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      dropped_.emplace_back(stmt.text_view_at(0), stmt.text_view_at(1));
    }
  }
  for (const auto& [name, sql] : dropped_) {
    TW_TRY(conn.exec(fmt::format("DROP INDEX \"{}\"", name)));
  }
  return ok_status();
}

Status DeferredIndexes::restore(store::Connection& conn) {
  for (const auto& [name, sql] : dropped_) TW_TRY(conn.exec(sql));
  dropped_.clear();
  return ok_status();
}

}  // namespace tarnwick::cli::commands::io

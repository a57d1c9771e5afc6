#include "cli/commands/misc/migrate_cmd.hpp"

#include <fmt/format.h>

#include <memory>

#include "cli/lib.hpp"
#include "core/migrate/migrate.hpp"
#include "core/store/busy.hpp"
#include "core/store/open_leftovers.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/wal_vfs.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kUsage = "Usage: tarnwick migrate [--db <PATH>]";

// SQLite would read "file:" names as URIs and ":memory:" as no file at all.
std::string plain_file_name(const std::string& path) {
  if (path == ":memory:" || path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

struct Versions {
  int64_t before = 0;
  int64_t after = 0;
};

// Migrates the file on a plain connection of its own, closed by the time this returns.
Result<Versions> migrate_file(const std::string& path) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  TW_ASSIGN_OR_RETURN(store::Db db, store::Db::open(plain_file_name(path), kFlags,
                                                    store::wal_batching_vfs_name()));
  store::Connection conn(std::move(db));
  const auto run = [&conn]() -> Result<Versions> {
    const int rc = store::set_busy_wait(conn.handle(), store::kBusyTimeoutMs);
    if (rc != SQLITE_OK) return store::db_error(conn.handle(), rc);
    Versions v;
    TW_ASSIGN_OR_RETURN(v.before, migrate::read_user_version(conn));
    TW_TRY(migrate::run_migrations(conn));
    TW_ASSIGN_OR_RETURN(v.after, migrate::read_user_version(conn));
    return v;
  };
  Result<Versions> done = run();
  if (done.ok()) return done;
  Error error = store::name_full_disk(conn.handle(), std::move(done).error());
  // A write that failed part way (a full disk) leaves SQLite unable to roll back on the spot: the
  // file keeps the pages already written, and the journal stays behind, hot, until the next reader
  // of the file plays it back. Be that reader now, so that the file is as it was and no journal is
  // left. Should this read fail too, the journal stays for the next open, which still rolls back.
  (void)conn.exec("SELECT count(*) FROM sqlite_master");
  return error;
}

}  // namespace

CommandResult migrate(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(DbOptions opts, parse_db_options(args, kUsage));
  // SQLite opens an empty name as a private temporary database: migrating it would report
  // success on a store that no one can ever open again.
  if (opts.path.empty()) return Error(ErrorCode::kInvalidArgument, "database path is empty");
  TW_TRY(prepare_db_dir(opts.path));
  // As when a store is opened: errors name the file, and a file this run created but could not
  // fill (a full disk) does not stay behind empty.
  const store::OpenLeftovers leftovers(plain_file_name(opts.path));
  Result<Versions> versions = migrate_file(opts.path);
  if (!versions.ok()) {
    leftovers.remove();
    return std::move(versions).error().wrap(opts.path);
  }
  out << "=== Schema migration ===\n";
  out << fmt::format("DB: {}\n", opts.path);
  out << fmt::format("user_version before: {}\n", versions->before);
  out << fmt::format("user_version after:  {}\n", versions->after);
  if (versions->before == versions->after) out << "(already up to date)\n";
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc

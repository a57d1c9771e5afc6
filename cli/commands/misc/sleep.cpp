#include "cli/commands/misc/sleep.hpp"

#include <fmt/format.h>
#include <time.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands/drift/sleep_report.hpp"
#include "cli/lib.hpp"
#include "cli/store_in_use.hpp"
#include "core/consolidate/stages/cycle.hpp"
#include "core/migrate/migrate.hpp"
#include "core/migrate/schema.hpp"
#include "core/store/backup.hpp"
#include "core/store/busy.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;
using consolidate::stages::ConsolidationReport;
using consolidate::stages::ConsolidationSettings;

constexpr std::string_view kUsage =
    "Usage: tarnwick sleep [--db <PATH>] [--dry-run] [--auto] [--immutable] | sleep --restore "
    "<consolidated.db>";
constexpr std::string_view kRestoreUsage =
    "Usage: tarnwick sleep --restore <consolidated.db> [--db <PATH>]";

std::string timestamp(int64_t now) {
  const auto t = static_cast<time_t>(now);
  struct tm utc {};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path sibling(const fs::path& db, const std::string& name) { return db.parent_path() / name; }

// SQLite reads names starting with "file:" as URIs; an absolute name never does.
std::string plain_name(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

Status compact_copy(const fs::path& db, const fs::path& copy) {
  TW_ASSIGN_OR_RETURN(store::Db plain,
                      store::Db::open(plain_name(db), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  store::set_busy_wait(plain.get(), store::kBusyTimeoutMs);
  store::Connection conn(std::move(plain));
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached("VACUUM INTO ?1"));
  stmt.bind(1, plain_name(copy));
  return stmt.run();
}

// A consolidated file this build could not open would leave the store unusable.
Status check_restorable(const fs::path& source) {
  TW_ASSIGN_OR_RETURN(
      store::Db db,
      store::Db::open(plain_name(source), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  store::Connection conn(std::move(db));
  TW_ASSIGN_OR_RETURN(int64_t version, migrate::read_user_version(conn));
  if (version > migrate::SCHEMA_VERSION) return migrate::newer_schema_error(version);
  return ok_status();
}

CommandResult restore(const Args& args, size_t at, std::ostream& out) {
  // What comes before "--restore" is refused, so a "--db" there never silently goes unused.
  if (at > 0) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("unexpected arg: {}\n{}", args[0], kRestoreUsage));
  }
  if (at + 1 >= args.size()) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("--restore requires a path\n{}", kRestoreUsage));
  }
  const fs::path source = args[at + 1];
  std::string db = cli::db_path();
  for (size_t i = at + 2; i < args.size(); i += 2) {
    if (args[i] != "--db" || i + 1 >= args.size()) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("unexpected arg: {}\n{}", args[i], kRestoreUsage));
    }
    db = args[i + 1];
  }
  std::error_code ec;
  if (!fs::exists(fs::status(source, ec))) {
    return Error(ErrorCode::kNotFound,
                 fmt::format("consolidated store not found: {}", source.string()));
  }
  TW_TRY(check_restorable(source));
  const fs::path target = db;
  const std::string base =
      fmt::format("{}.bak.{}", db_stem(target), timestamp(clock::now_unix()));
  fs::path backup = sibling(target, base);
  for (int n = 1; exists_at(backup); ++n) backup = sibling(target, fmt::format("{}-{}", base, n));
  const bool had_store = exists_at(target);
  if (had_store) {
    // A process with the store open would go on writing to the replaced file, and what it wrote
    // after the backup would be lost.
    TW_TRY(cli::refuse_if_in_use(target, "restore"));
    TW_TRY(store::backup_file_to(target, backup));
    out << fmt::format("Backed up current store: {}\n", backup.string());
  }
  TW_TRY(store::replace_from(source, target));
  out << fmt::format("Restored consolidated store: {} → {}\n", source.string(), db);
  if (had_store) out << fmt::format("Backup (rollback): {}\n", backup.string());
  out.flush();
  return 0;
}

CommandResult in_place(const std::string& db, const ConsolidationSettings& settings, bool dry_run,
                       int64_t now, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(db));
  err << "[sleep] store opened, starting consolidation\n";
  err.flush();
  TW_ASSIGN_OR_RETURN(ConsolidationReport report,
                      consolidate::stages::run_cycle(store, settings, dry_run, now, err));
  err << "[sleep] consolidation returned\n";
  err.flush();
  if (report.skipped) {
    out << fmt::format(
        "=== Sleep Consolidation: SKIPPED (recent diversity {} < 0.4) — nothing new to "
        "consolidate ===\n",
        numfmt::fixed(report.diversity, 2));
    out.flush();
    return 0;
  }
  drift::print_sleep_report(report, db, std::nullopt, out);
  return 0;
}

CommandResult immutable(const std::string& db, const ConsolidationSettings& settings,
                        int64_t now, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(db));
  TW_ASSIGN_OR_RETURN(ConsolidationReport preview,
                      consolidate::stages::run_cycle(store, settings, true, now, err));
  const fs::path copy =
      sibling(db, fmt::format("{}.consolidated-{}", db_stem(db), timestamp(now)));
  if (exists_at(copy)) {
    return Error(ErrorCode::kAlreadyExists,
                 fmt::format("target {} already exists — refusing to overwrite", copy.string()));
  }
  TW_TRY(compact_copy(db, copy));
  TW_ASSIGN_OR_RETURN(auto copy_store, cli::open_store(copy.string()));
  TW_ASSIGN_OR_RETURN(ConsolidationReport report,
                      consolidate::stages::run_cycle(copy_store, settings, false, now, err));
  out << "=== Sleep Consolidation (IMMUTABLE — new store) ===\n";
  out << fmt::format("  original untouched: {}\n", db);
  out << fmt::format("  consolidated store: {}\n", copy.string());
  out << fmt::format("  preview diversity: {} ({} edges)\n", numfmt::fixed(preview.diversity, 2),
                     report.reactivated.size());
  out << fmt::format("  to activate: sleep --restore {} [--db {}]\n", copy.string(), db);
  out << "\n";
  drift::print_sleep_report(report, db, copy.string(), out);
  return 0;
}

}  // namespace

std::string db_stem(const fs::path& db) {
  const std::string name = db.filename().string();
  if (name.empty() || name == "." || name == "..") return default_db_stem;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

CommandResult sleep(const Args& args, std::ostream& out, std::ostream& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--restore") return restore(args, i, out);
  }
  bool automatic = false;
  bool keep_original = false;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (a == "--auto") {
      automatic = true;
    } else if (a == "--immutable") {
      keep_original = true;
    } else {
      rest.push_back(a);
    }
  }
  TW_ASSIGN_OR_RETURN(const DbOptions opts, cli::parse_db_options(rest, kUsage));
  TW_TRY(cli::prepare_db_dir(opts.path));
  const int64_t now = clock::now_unix();
  ConsolidationSettings settings;
  settings.min_diversity = automatic ? 0.4 : 0.0;
  if (keep_original) return immutable(opts.path, settings, now, out, err);
  return in_place(opts.path, settings, opts.dry_run, now, out, err);
}

}  // namespace tarnwick::cli::commands::misc

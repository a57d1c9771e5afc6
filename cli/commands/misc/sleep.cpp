#include "cli/commands/misc/sleep.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands/drift/sleep_report.hpp"
#include "cli/commands/misc/restore_folder.hpp"
#include "cli/commands/misc/restore_source.hpp"
#include "cli/lib.hpp"
#include "cli/store_in_use.hpp"
#include "core/consolidate/stages/cycle.hpp"
#include "core/store/backup.hpp"
#include "core/store/busy.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/temp_file.hpp"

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

Status compact_copy(const fs::path& db, const fs::path& copy) {
  TW_ASSIGN_OR_RETURN(
      store::Db plain,
      store::Db::open(store::absolute_file_name(db), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  store::set_busy_wait(plain.get(), store::kBusyTimeoutMs);
  store::Connection conn(std::move(plain));
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached("VACUUM INTO ?1"));
  stmt.bind(1, store::absolute_file_name(copy));
  return stmt.run();
}

// The system's error a failure tells of where it is a full disk or quota, in SQLite's words
// ("database or disk is full", "disk is full (…)") or the system's.
std::optional<int> room_error(const Error& error) {
  const auto ends_with = [](std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
  };
  for (const std::string& text : error.chain()) {
    if (ends_with(text, std::strerror(EDQUOT))) return EDQUOT;
    if (ends_with(text, std::strerror(ENOSPC)) || text == sqlite3_errstr(SQLITE_FULL) ||
        text.rfind("disk is full (", 0) == 0) {
      return ENOSPC;
    }
  }
  return std::nullopt;
}

// The bytes of the store `db`, its log's included: about what a backup of it takes.
int64_t store_size(const fs::path& db) {
  int64_t size = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    if (::stat((db.string() + suffix).c_str(), &st) == 0) size += st.st_size;
  }
  return size;
}

// Copies the store to the first free one of "<stem>.bak.<time>", "…-1", "…-2", …; each name is
// claimed only if nothing holds it, so a file another process made meanwhile is never replaced.
// No room for it is told as no room for a copy of the source is.
Result<fs::path> back_up(const fs::path& target, int64_t now) {
  const std::string base = fmt::format("{}.bak.{}", db_stem(target), timestamp(now));
  for (int n = 0;; ++n) {
    const fs::path backup = sibling(target, n == 0 ? base : fmt::format("{}-{}", base, n));
    if (exists_at(backup)) continue;
    Status copied = store::backup_file_to(target, backup, store::Placement::kNew);
    if (copied.ok()) return backup;
    if (copied.error().code() == ErrorCode::kAlreadyExists) continue;
    if (const std::optional<int> err = room_error(copied.error())) {
      return no_room_beside(target, fmt::format("its backup {}", backup.string()),
                            store_size(target), *err);
    }
    return std::move(copied).error();
  }
}

CommandResult restore(const Args& args, size_t at, std::ostream& out, std::ostream& err) {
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
  const fs::path target = db;
  // A process with the store open would go on writing to the replaced file, and what it wrote
  // after the backup would be lost. Asked first, as it costs nothing, and again before the
  // backup, as the full check of the source takes a while.
  TW_TRY(cli::refuse_if_in_use(target, "restore"));
  TW_ASSIGN_OR_RETURN(const SourceCopy copy, copy_source(source, target));
  // SQLite looks for the log beside the name it opens, and so does the copy: where the file has
  // other names, a log beside one of them goes unread. Told rather than refused, as a backup tree
  // of hard links may be meant so.
  if (copy.alone() && copy.links() > 1) {
    err << fmt::format(
        "warning: {} has {} links and no log or journal beside it; commits kept in a log beside "
        "another of its names are not restored\n",
        source.string(), copy.links());
    err.flush();
  }
  TW_TRY(check_restorable(copy, source));
  fs::path backup;
  const bool had_store = exists_at(target);
  if (had_store) {
    TW_TRY(cli::refuse_if_in_use(target, "restore"));
    TW_ASSIGN_OR_RETURN(backup, back_up(target, clock::now_unix()));
    out << fmt::format("Backed up current store: {}\n", backup.string());
  }
  TW_TRY(store::replace_from(copy.db(), target, source));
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

// The permission bits of the store's file: a copy of it is made no wider.
Result<mode_t> file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return Error(ErrorCode::kIo, fmt::format("{}: {}", p.string(), std::strerror(errno)));
  }
  return static_cast<mode_t>(st.st_mode & 0666);
}

// Folds the log into the database file and leaves WAL mode, so that the file alone is the whole
// store and can be renamed without its companions.
Status stand_alone(const fs::path& p) {
  TW_ASSIGN_OR_RETURN(
      store::Db plain,
      store::Db::open(store::absolute_file_name(p), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  store::set_busy_wait(plain.get(), store::kBusyTimeoutMs);
  store::Connection conn(std::move(plain));
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached("PRAGMA journal_mode=DELETE"));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  std::string mode;
  if (row) {
    TW_ASSIGN_OR_RETURN(mode, stmt.get_text(0));
  }
  if (mode != "delete") {
    return Error(ErrorCode::kBusy, fmt::format("its log could not be folded in (mode {})", mode));
  }
  return ok_status();
}

// An error met while building the copy, told under the name the copy was to have: the temp name
// means nothing to the user once it is gone.
Error about_copy(const Error& error, const fs::path& temp, const fs::path& copy) {
  std::string text = error.to_string();
  const std::string prefix = temp.string() + ": ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return Error(error.code(), fmt::format("{}: {}", copy.string(), text));
}

Error copy_exists(const fs::path& copy) {
  return Error(ErrorCode::kAlreadyExists,
               fmt::format("target {} already exists — refusing to overwrite", copy.string()));
}

// Builds the consolidated copy of `db` under a temp name beside it and renames it onto `copy`
// only once it is complete, consolidated and standing alone; on failure nothing of it stays.
Result<ConsolidationReport> consolidated_copy(const std::string& db, const fs::path& copy,
                                              const ConsolidationSettings& settings, int64_t now,
                                              std::ostream& err) {
  TW_ASSIGN_OR_RETURN(const mode_t mode, file_mode(db));
  TW_ASSIGN_OR_RETURN(
      util::TempDatabase created,
      util::create_temp_database(copy.parent_path(), copy.filename().string(), mode));
  const fs::path& temp = created.path;
  bool placed = false;
  Result<ConsolidationReport> built = [&]() -> Result<ConsolidationReport> {
    // VACUUM INTO takes the empty file as its target and keeps its mode.
    TW_TRY(compact_copy(db, temp));
    ConsolidationReport report;
    {
      TW_ASSIGN_OR_RETURN(auto copy_store, cli::open_store(temp.string()));
      TW_ASSIGN_OR_RETURN(report,
                          consolidate::stages::run_cycle(copy_store, settings, false, now, err));
    }  // every connection to the copy is closed here
    TW_TRY(stand_alone(temp));
    TW_TRY(util::sync_file(temp));
    Status renamed = util::rename_no_replace(temp, copy);
    if (!renamed.ok() && renamed.error().code() == ErrorCode::kAlreadyExists) {
      return copy_exists(copy);
    }
    TW_TRY(std::move(renamed));
    placed = true;
    created.on_signal.release();
    TW_TRY(util::sync_folder(copy.parent_path()));
    return report;
  }();
  if (built.ok()) return built;
  if (!placed) util::remove_database_files(temp);
  if (built.error().code() == ErrorCode::kAlreadyExists) return std::move(built).error();
  return about_copy(built.error(), temp, copy);
}

CommandResult immutable(const std::string& db, const ConsolidationSettings& settings, int64_t now,
                        std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(db));
  TW_ASSIGN_OR_RETURN(ConsolidationReport preview,
                      consolidate::stages::run_cycle(store, settings, true, now, err));
  const fs::path copy = sibling(db, fmt::format("{}.consolidated-{}", db_stem(db), timestamp(now)));
  if (exists_at(copy)) return copy_exists(copy);
  TW_ASSIGN_OR_RETURN(ConsolidationReport report, consolidated_copy(db, copy, settings, now, err));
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
    if (args[i] == "--restore") return restore(args, i, out, err);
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

#include "cli/commands/misc/sleep.hpp"

#include <fcntl.h>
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
#include "cli/lib.hpp"
#include "cli/store_in_use.hpp"
#include "core/consolidate/stages/cycle.hpp"
#include "core/migrate/migrate.hpp"
#include "core/migrate/schema.hpp"
#include "core/store/backup.hpp"
#include "core/store/busy.hpp"
#include "core/store/file_header.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/unique_fd.hpp"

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

Error not_a_store(const fs::path& source, std::string_view why) {
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("not a tarnwick store: {} ({})", source.string(), why));
}

constexpr std::string_view kNotADatabase = "it is not an SQLite database";

// What the first bytes of a database file say about its length: the page size and, when the
// header's own count is current (its "valid-for" number equals the change counter), the count.
struct DbHeader {
  int64_t page_size = 0;
  std::optional<int64_t> pages;
};

struct SourceFile {
  int64_t size = 0;
  std::string head;  // its header, or all of it when shorter
};

uint32_t big_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Error io_error(std::string_view what, const fs::path& p, int err) {
  return Error(ErrorCode::kIo, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Reads the size and header of `source` from one descriptor. O_NONBLOCK: a fifo under the name
// is refused rather than waited on.
Result<SourceFile> read_source(const fs::path& source) {
  const util::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return io_error("cannot open", source, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_error("cannot read", source, errno);
  if (!S_ISREG(st.st_mode)) return not_a_store(source, "it is not a regular file");
  SourceFile file;
  file.size = st.st_size;
  file.head.resize(store::kDbHeaderBytes);
  size_t got = 0;
  while (got < store::kDbHeaderBytes) {
    const ssize_t n = ::pread(fd.get(), file.head.data() + got, store::kDbHeaderBytes - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("cannot read", source, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  file.head.resize(got);
  return file;
}

Result<DbHeader> parse_header(const fs::path& source, const SourceFile& file) {
  const std::string_view head = file.head;
  if (!store::starts_as_database(head)) return not_a_store(source, kNotADatabase);
  if (head.size() < store::kDbHeaderBytes) {
    return not_a_store(source, fmt::format("cut short: {} bytes, less than its {}-byte header",
                                           file.size, store::kDbHeaderBytes));
  }
  DbHeader header;
  header.page_size = store::header_page_size(head);
  const bool power_of_two = (header.page_size & (header.page_size - 1)) == 0;
  if (header.page_size < 512 || !power_of_two) {
    return not_a_store(
        source, fmt::format("damaged: its header gives a page size of {}", header.page_size));
  }
  const uint32_t pages = big_endian(head, 28, 4);
  if (pages > 0 && big_endian(head, 92, 4) == big_endian(head, 24, 4)) header.pages = pages;
  return header;
}

// Whether committed pages may live in a write-ahead log beside the file rather than in it.
bool has_log(const fs::path& source) {
  fs::path log = source;
  log += "-wal";
  std::error_code ec;
  const uintmax_t size = fs::file_size(log, ec);
  return !ec && size > static_cast<uintmax_t>(store::kLogHeaderBytes);
}

Status whole_length(const fs::path& source, int64_t size, int64_t pages, int64_t page_size) {
  const int64_t expected = pages * page_size;
  if (size >= expected) return ok_status();
  return not_a_store(source, fmt::format("cut short: {} bytes of {}", size, expected));
}

// The first finding of an integrity check, without the heading SQLite puts before findings about
// pages.
std::string first_finding(std::string_view verdict) {
  constexpr std::string_view kHeading = "*** in database main ***\n";
  if (verdict.substr(0, kHeading.size()) == kHeading) verdict.remove_prefix(kHeading.size());
  return std::string(verdict.substr(0, verdict.find('\n')));
}

// An error SQLite met in reading `source`, told as what it says about the file.
Error refusal(const fs::path& source, Error error) {
  const std::string& text = error.message();
  if (text == sqlite3_errstr(SQLITE_NOTADB)) return not_a_store(source, kNotADatabase);
  if (text == sqlite3_errstr(SQLITE_CORRUPT)) {
    return not_a_store(source, fmt::format("damaged: {}", text));
  }
  return std::move(error).wrap(fmt::format("cannot check {}", source.string()));
}

// What only SQLite can tell: the schema, and every table and index read whole and compared with
// each other (a quick check compares no index with its table, so a copy whose last bytes are
// gone passes it). Where the header gave no current page count and no log lies beside the file,
// the length is checked here against the count SQLite works from.
Status check_contents(const fs::path& source, int64_t size, const DbHeader& header, bool logged) {
  TW_ASSIGN_OR_RETURN(store::Db db, store::Db::open(plain_name(source),
                                                    SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  store::set_busy_wait(db.get(), store::kBusyTimeoutMs);
  store::Connection conn(std::move(db));
  if (!header.pages && !logged) {
    // SQLite then counts the pages from the file's length, a part page as a whole one.
    TW_ASSIGN_OR_RETURN(auto count, conn.prepare_uncached("PRAGMA page_count"));
    TW_ASSIGN_OR_RETURN(bool row, count.step());
    const int64_t pages = row ? count.int64_at(0) : 0;
    TW_TRY(whole_length(source, size, pages, header.page_size));
  }
  TW_ASSIGN_OR_RETURN(int64_t version, migrate::read_user_version(conn));
  if (version > migrate::SCHEMA_VERSION) return migrate::newer_schema_error(version);
  for (const std::string_view table : {"chunks", "causal_edges"}) {
    TW_ASSIGN_OR_RETURN(bool present, migrate::table_exists(conn, table));
    if (!present) return not_a_store(source, fmt::format("it has no {} table", table));
  }
  TW_ASSIGN_OR_RETURN(auto check, conn.prepare_uncached("PRAGMA integrity_check(1)"));
  TW_ASSIGN_OR_RETURN(bool row, check.step());
  std::string verdict = "no answer";
  if (row) {
    TW_ASSIGN_OR_RETURN(verdict, check.get_text(0));
  }
  if (verdict != "ok") {
    return not_a_store(source, fmt::format("damaged: {}", first_finding(verdict)));
  }
  return ok_status();
}

// Only a whole store of this program may take the live store's place: an empty file or another
// database would leave an empty store there, a cut-short copy a damaged one, and a file of a newer
// build one this build cannot open.
//
// The length is checked first, from the header: SQLite reads a page past the end of the file as
// zeros, so a copy missing its last bytes can still pass every check that reads it. A file longer
// than its count is whole, as SQLite reads only the counted pages (a checkpoint that could not
// shrink the file leaves it so). With a log beside the file, pages may rightly live in the log
// alone and the file be shorter than the store, so there the file need only hold whole pages (a
// checkpoint writes no other), and a page that is in neither reads as zeros and fails the
// integrity check.
Status check_restorable(const fs::path& source) {
  TW_ASSIGN_OR_RETURN(const SourceFile file, read_source(source));
  if (file.size == 0) return not_a_store(source, "the file is empty");
  TW_ASSIGN_OR_RETURN(const DbHeader header, parse_header(source, file));
  const bool logged = has_log(source);
  if (logged && file.size % header.page_size != 0) {
    return not_a_store(
        source, fmt::format("cut short: {} bytes, not a whole number of {}-byte pages", file.size,
                            header.page_size));
  }
  if (header.pages && !logged) {
    TW_TRY(whole_length(source, file.size, *header.pages, header.page_size));
  }
  Status checked = check_contents(source, file.size, header, logged);
  if (checked.ok()) return checked;
  switch (checked.error().code()) {
    case ErrorCode::kDatabase:
    case ErrorCode::kBusy:
    case ErrorCode::kIo:
      return refusal(source, std::move(checked).error());
    default:
      return checked;
  }
}

// Copies the store to the first free one of "<stem>.bak.<time>", "…-1", "…-2", …; each name is
// claimed only if nothing holds it, so a file another process made meanwhile is never replaced.
Result<fs::path> back_up(const fs::path& target, int64_t now) {
  const std::string base = fmt::format("{}.bak.{}", db_stem(target), timestamp(now));
  for (int n = 0;; ++n) {
    const fs::path backup = sibling(target, n == 0 ? base : fmt::format("{}-{}", base, n));
    if (exists_at(backup)) continue;
    Status copied = store::backup_file_to(target, backup, store::Placement::kNew);
    if (copied.ok()) return backup;
    if (copied.error().code() != ErrorCode::kAlreadyExists) return std::move(copied).error();
  }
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
  fs::path backup;
  const bool had_store = exists_at(target);
  if (had_store) {
    // A process with the store open would go on writing to the replaced file, and what it wrote
    // after the backup would be lost.
    TW_TRY(cli::refuse_if_in_use(target, "restore"));
    TW_ASSIGN_OR_RETURN(backup, back_up(target, clock::now_unix()));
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
  TW_ASSIGN_OR_RETURN(store::Db plain,
                      store::Db::open(plain_name(p), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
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
      util::TempFile created,
      util::create_temp_database(copy.parent_path(), copy.filename().string(), mode));
  ::close(created.fd);
  const fs::path temp = std::move(created.path);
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

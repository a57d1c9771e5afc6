#include "cli/commands/io/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "cli/commands/git/files.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/store/transaction.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::io {
namespace {

// Page cache of the import's connection, in KiB (negative: a size rather than a page count).
constexpr int64_t kImportCacheKib = -262144;

// The first column of the one row `sql` answers.
Result<int64_t> pragma_value(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Error(ErrorCode::kDatabase, fmt::format("{} returned no row", sql));
  return stmt.int64_at(0);
}

// One pooled connection set up for imports, with its open transaction. The destructor rolls back
// what was not committed, then gives the connection its settings back for the pool.
struct ImportSession {
  explicit ImportSession(store::PooledConn c) : conn(std::move(c)) {}
  ~ImportSession() {
    tx.reset();
    // The connection goes back to the pool: it must check again. The pragma only sets a flag of
    // the connection; only a failure to compile it (out of memory) could leave it on.
    for (int tries = 0; checks_off && tries < 3; ++tries) {
      checks_off = !conn->exec("PRAGMA ignore_check_constraints=OFF").ok();
    }
    if (old_cache) (void)conn->exec(fmt::format("PRAGMA cache_size={}", *old_cache));
  }
  ImportSession(const ImportSession&) = delete;
  ImportSession& operator=(const ImportSession&) = delete;

  store::PooledConn conn;
  std::optional<int64_t> old_cache;  // the pool's cache size, to restore
  bool checks_off = false;           // this session turned SQLite's edge CHECKs off
  bool skipping = false;             // and they are still off (no importer turned them back on)
  std::optional<store::Transaction> tx;
};

Result<std::unique_ptr<ImportSession>> open_session(const store::CausalStore& store,
                                                    bool dry_run) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  auto s = std::make_unique<ImportSession>(std::move(conn));
  // A bulk import touches every page of the chunk, edge and posting indexes; with the pool's
  // small per-connection cache most of its time would go to re-reading pages.
  TW_ASSIGN_OR_RETURN(int64_t old_cache, pragma_value(*s->conn, "PRAGMA cache_size"));
  TW_TRY(s->conn->exec(fmt::format("PRAGMA cache_size={}", kImportCacheKib)));
  s->old_cache = old_cache;
  // Where the load checks the edge tables' values itself, SQLite skips its CHECKs until the
  // import ends (see own_checks_apply).
  if (!dry_run) {
    TW_ASSIGN_OR_RETURN(int64_t ignoring,
                        pragma_value(*s->conn, "PRAGMA ignore_check_constraints"));
    TW_ASSIGN_OR_RETURN(bool apply, own_checks_apply(*s->conn));
    if (ignoring == 0 && apply) {
      TW_TRY(s->conn->exec("PRAGMA ignore_check_constraints=ON"));
      s->checks_off = s->skipping = true;
    }
  }
  auto begun = dry_run ? store::Transaction::begin_deferred(*s->conn)
                       : store::Transaction::begin_immediate(*s->conn);
  if (!begun.ok()) return std::move(begun).error();
  s->tx.emplace(std::move(begun).value());
  return s;
}

// The lines of `text` merged inside the session's transaction (a dry run only reads and counts).
Result<ImportStats> merge(ImportSession& s, std::string_view text,
                          const std::optional<std::string>& task_tag, bool dry_run, bool align) {
  Importer importer(*s.conn, task_tag, dry_run, align);
  if (s.skipping) importer.skip_sqlite_checks();
  TW_TRY(importer.prepare(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1));
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    TW_TRY(importer.line(text.substr(start, end - start)));
    start = end + 1;
  }
  if (!dry_run) TW_TRY(importer.finish());
  s.skipping = importer.skipping_sqlite_checks();
  return importer.stats();
}

constexpr std::string_view kUsage =
    "Usage: tarnwick import <file.jsonl> [--db <PATH>] [--dry-run] [--task-tag Y] [--align]\n"
    "--task-tag Y tags all imported edges (e.g. the source agent's name).\n"
    "--align      propagate state (valid_to/confidence) onto existing edges\n"
    "instead of skipping them (used by `pull` for snapshots).";

Error usage_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", message, kUsage));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are valid as they are; eight bytes a step.
    if (i + 8 <= s.size()) {
      uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    if (unicode::decode_next(s, i) == unicode::kReplacement) {
      // U+FFFD itself is three bytes EF BF BD; a malformed sequence advances by one byte.
      if (i - at != 3 || s.substr(at, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

}  // namespace

Result<ImportStats> import_jsonl(const store::CausalStore& store, std::string_view text,
                                 const std::optional<std::string>& task_tag, bool dry_run,
                                 bool align) {
  TW_ASSIGN_OR_RETURN(auto session, open_session(store, dry_run));
  TW_ASSIGN_OR_RETURN(ImportStats stats, merge(*session, text, task_tag, dry_run, align));
  // A dry run is rolled back with the session.
  if (!dry_run) TW_TRY(session->tx->commit());
  return stats;
}

struct ImportTransaction::State {
  std::unique_ptr<ImportSession> session;
  bool done = false;  // committed, or failed
};

ImportTransaction::ImportTransaction(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImportTransaction::~ImportTransaction() = default;

Result<std::unique_ptr<ImportTransaction>> ImportTransaction::begin(
    const store::CausalStore& store) {
  auto state = std::make_unique<State>();
  TW_ASSIGN_OR_RETURN(state->session, open_session(store, false));
  return std::unique_ptr<ImportTransaction>(new ImportTransaction(std::move(state)));
}

Result<ImportStats> ImportTransaction::add(std::string_view text,
                                           const std::optional<std::string>& task_tag,
                                           bool align) {
  if (state_->done) return Error(ErrorCode::kInternal, "import transaction already ended");
  auto stats = merge(*state_->session, text, task_tag, false, align);
  if (!stats.ok()) state_->done = true;
  return stats;
}

Status ImportTransaction::commit() {
  if (state_->done) return Error(ErrorCode::kInternal, "import transaction already ended");
  state_->done = true;
  return state_->session->tx->commit();
}

CommandResult import_command(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::optional<std::string> file;
  std::optional<std::string> task_tag;
  bool dry_run = false;
  bool align = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--db") {
      if (!has_value) return usage_error("--db requires a path");
      db = args[++i];
    } else if (a == "--task-tag") {
      if (!has_value) return usage_error("--task-tag requires a value");
      task_tag = args[++i];
    } else if (a == "--dry-run") {
      dry_run = true;
    } else if (a == "--align") {
      align = true;
    } else if (options::looks_like_flag(a)) {
      return usage_error(fmt::format("unknown flag: {}", a));
    } else if (file) {
      return usage_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      file = a;
    }
  }
  if (!file) {
    err << kUsage << "\n";
    err.flush();
    return 1;
  }
  Result<std::string> read = git::read_file(*file);
  if (!read.ok()) return std::move(read).error().wrap(*file);
  std::string text = std::move(read).value();
  if (!valid_utf8(text)) {
    return Error(ErrorCode::kParse, "stream did not contain valid UTF-8").wrap(*file);
  }
  const std::string path = db ? *db : cli::db_path();
  TW_TRY(cli::prepare_db_dir(path));
  ImportStats stats;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
    TW_ASSIGN_OR_RETURN(stats, import_jsonl(store, text, task_tag, dry_run, align));
  }
  out << "=== Import complete" << (dry_run ? " (DRY RUN)" : "") << " ===\n"
      << "  imported:          " << stats.imported << "\n";
  if (stats.aligned != 0) out << "  aligned:           " << stats.aligned << "\n";
  out << "  skipped_duplicate: " << stats.skipped_duplicate << "\n"
      << "  skipped_invalid:   " << stats.skipped_invalid << "\n";
  return 0;
}

}  // namespace tarnwick::cli::commands::io

/*
 * Wraps SQLite's C handles in move-only owners that close or finalize them when destroyed. Binds
 * on a Statement record their first failure, and step reports it before running the statement.
 * Connection owns a Db and lends statements from a most-recently-used list indexed by SQL text. A
 * CachedStatement guard marks the lent entry in use and hands it back, reset, when it is
 * destroyed. Transaction statements live in a separate fixed array, and BEGIN IMMEDIATE first
 * consults the optional WriteGate.
 */
#include "core/store/sqlite.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "core/store/fork_gate.hpp"
#include "core/util/phase_trace.hpp"

namespace tarnwick::store {

namespace {

ErrorCode code_for(int rc) {
  // Extended result codes are switched on in open, so only the low byte is compared. For example,
  // SQLITE_BUSY_SNAPSHOT (517) masks to SQLITE_BUSY (5) and maps to kBusy.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::kBusy;
    default:
      return ErrorCode::kDatabase;
  }
}

// Names the storage class for column_type_error's message; any unknown value, as well as
// SQLITE_NULL, reads "Null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Error db_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection's message can be stale when rc came from elsewhere (a bind, say).
  if (db && (sqlite3_extended_errcode(db) & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  return Error(code_for(rc), msg ? msg : "unknown database error");
}

Error db_error(std::string message) { return Error(ErrorCode::kDatabase, std::move(message)); }

Error name_full_disk(sqlite3* db, Error error) {
  // SQLite keeps the system's error of the last I/O or open failure; the message tells that
  // this error is such a failure, so the two belong together.
  if (db == nullptr || sqlite3_system_errno(db) != ENOSPC) return error;
  // The rewrite applies only when the message is SQLite's generic IOERR or CANTOPEN text, so a
  // message already more specific is kept unchanged.
  const std::string& text = error.message();
  if (text != sqlite3_errstr(SQLITE_IOERR) && text != sqlite3_errstr(SQLITE_CANTOPEN)) {
    return error;
  }
  return Error(error.code(), fmt::format("disk is full ({})", text));
}

Db::~Db() {
  if (!handle_) return;
  // The close runs while a StoreCall is held, as do open and Connection's destructor.
  StoreCall call;
  sqlite3_close_v2(handle_);
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // The handle this Db already owns is closed before the other's is taken, so assigning over an
    // open Db does not leak it.
    if (handle_) {
      StoreCall call;
      sqlite3_close_v2(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::string absolute_file_name(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  // The "./" keeps a relative name from reading as a URI or ":memory:".
  if (ec) return (std::filesystem::path(".") / path.lexically_normal()).string();
  return full.lexically_normal().string();
}

Status require_working_folder(const std::filesystem::path& path) {
  if (path.is_absolute()) return ok_status();
  std::error_code ec;
  (void)std::filesystem::current_path(ec);
  // Only a missing folder is refused: under other failures (a path too long to report) relative
  // names still work.
  if (ec != std::errc::no_such_file_or_directory) return ok_status();
  return Error(ErrorCode::kNotFound,
               "cannot find the working folder (it was removed?): cd to a folder that exists, or "
               "give an absolute path");
}

Result<Db> Db::open(const std::string& filename, int flags, const char* vfs) {
  StoreCall call;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, vfs);
  // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
  // closed.
  Db db(raw);  // closes the handle on every path
  if (rc != SQLITE_OK) {
    // SQLite finds a relative name from the working folder; without one it only says "unable to
    // open database file".
    if ((rc & 0xff) == SQLITE_CANTOPEN && (flags & SQLITE_OPEN_URI) == 0) {
      TW_TRY(require_working_folder(filename));
    }
    // With no handle at all there is no connection message, so only the generic text for rc is
    // available.
    if (!raw) return Error(ErrorCode::kDatabase, sqlite3_errstr(rc));
    return name_full_disk(raw, db_error(raw, rc));
  }
  // Turned on after the open succeeds; code_for and db_error mask back to the primary code.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_rc_ = std::exchange(other.bind_rc_, SQLITE_OK);
  }
  return *this;
}

namespace {
inline void keep_first(int& slot, int rc) {
  // Later failures are dropped. For example, if bind(9) fails with SQLITE_RANGE and bind(2) then
  // succeeds, step still reports SQLITE_RANGE.
  if (slot == SQLITE_OK && rc != SQLITE_OK) slot = rc;
}
}  // namespace

Statement& Statement::bind(int index, int64_t value) {
  keep_first(bind_rc_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // For example, UINT64_MAX binds as INT64_MAX rather than wrapping round to -1.
  return bind(index, static_cast<int64_t>(value > kMax ? kMax : value));
}

Statement& Statement::bind(int index, double value) {
  keep_first(bind_rc_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only needs to live for the duration
  // of the call.
  keep_first(bind_rc_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  // SQLite binds NULL for a null pointer, so an empty blob passes "" to stay an empty blob and not
  // become NULL.
  keep_first(bind_rc_, sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  keep_first(bind_rc_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  // A recorded bind failure stops the statement before it runs, so it never executes with missing
  // parameters.
  if (bind_rc_ != SQLITE_OK) return db_error(db_, bind_rc_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_, rc);
}

Status Statement::run() {
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, step());
    if (!row) return ok_status();
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings and bind_rc_ means a reused cached statement carries neither old values
  // nor an old bind error.
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

std::string_view Statement::text_view_at(int i) const {
  // column_text is read before column_bytes so the byte count is that of the UTF-8 text. The view
  // lasts only until the next step or reset, and a NULL column gives an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Error Statement::column_type_error(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return Error(ErrorCode::kDatabase, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                 type_name(column_type(i)), i, name ? name : ""));
}

Result<int64_t> Statement::get_int64(int i) const {
  // The check is strict: a REAL such as 3.0, or text holding digits, is an error rather than being
  // converted.
  if (column_type(i) != SQLITE_INTEGER) return column_type_error(i);
  return int64_at(i);
}

Result<double> Statement::get_double(int i) const {
  int t = column_type(i);
  if (t == SQLITE_FLOAT) return double_at(i);
  if (t == SQLITE_INTEGER) return static_cast<double>(int64_at(i));
  return column_type_error(i);
}

Result<std::string> Statement::get_text(int i) const {
  if (column_type(i) != SQLITE_TEXT) return column_type_error(i);
  return std::string(text_view_at(i));
}

Result<std::optional<int64_t>> Statement::get_opt_int64(int i) const {
  // A NULL becomes an empty optional; any other mismatched type is still the type error from the
  // plain read.
  if (is_null(i)) return std::optional<int64_t>();
  TW_ASSIGN_OR_RETURN(int64_t v, get_int64(i));
  return std::optional<int64_t>(v);
}

Result<std::optional<double>> Statement::get_opt_double(int i) const {
  if (is_null(i)) return std::optional<double>();
  TW_ASSIGN_OR_RETURN(double v, get_double(i));
  return std::optional<double>(v);
}

Result<std::optional<std::string>> Statement::get_opt_text(int i) const {
  if (is_null(i)) return std::optional<std::string>();
  TW_ASSIGN_OR_RETURN(std::string v, get_text(i));
  return std::optional<std::string>(std::move(v));
}

// The guard owns the statement and in_use_ stays null, so the destructor does not reset it; the
// optional simply finalizes it.
CachedStatement::CachedStatement(Statement owned) : owned_(std::move(owned)) { stmt_ = &*owned_; }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : in_use_(std::exchange(other.in_use_, nullptr)), owned_(std::move(other.owned_)) {
  // A pointer into other.owned_ would dangle once other is destroyed, so an owned statement is
  // re-pointed at this guard's own copy. Nulling other's in_use_ means only one guard hands the
  // entry back.
  stmt_ = owned_ ? &*owned_ : other.stmt_;
  other.stmt_ = nullptr;
  other.owned_.reset();
}

CachedStatement::~CachedStatement() {
  if (in_use_) {
    // The entry is reset before being unmarked, so the next borrower finds it unbound and a later
    // eviction may finalize it.
    stmt_->reset();
    *in_use_ = false;
  }
}

uint64_t Connection::next_serial() {
  static std::atomic<uint64_t> next{1};
  // Relaxed ordering suffices because only uniqueness is needed; the first serial is 1.
  return next.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  StoreCall call;
  // index_ is cleared first because its keys view strings owned by cache_ entries.
  index_.clear();
  cache_.clear();
  for (auto& stmt : control_) stmt.reset();
  db_ = Db();
}

Status Connection::exec(std::string_view sql) {
  // The copy supplies the NUL terminator that sqlite3_exec needs and a string_view lacks.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return ok_status();
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return Error(code_for(rc), std::move(msg));
}

Status Connection::control(Control which) {
  // The enum value indexes both arrays. kTryBeginImmediate (index 4) has the same SQL as index 0
  // but its own prepared slot.
  static constexpr std::string_view kSql[] = {"BEGIN IMMEDIATE", "BEGIN DEFERRED", "COMMIT",
                                              "ROLLBACK", "BEGIN IMMEDIATE"};
  const auto index = static_cast<size_t>(which);
  // Only the blocking variant waits at the gate. The try variant asks holding(), which never
  // waits, and fails with kBusy instead.
  if (which == Control::kBeginImmediate && write_gate_ != nullptr) write_gate_->before_write();
  if (which == Control::kTryBeginImmediate && write_gate_ != nullptr && write_gate_->holding()) {
    return Error(ErrorCode::kBusy, "writes are held back while the log starts over");
  }
  std::optional<phase_trace::Scope> commit;
  if (which == Control::kCommit) commit.emplace(phase_trace::kCommit);
  std::optional<Statement>& slot = control_[index];
  if (!slot) {
    TW_ASSIGN_OR_RETURN(Statement stmt, prepare_uncached(kSql[index]));
    slot.emplace(std::move(stmt));
  }
  // Reset follows even a failed run, so a half-stepped BEGIN or COMMIT does not stay active on the
  // connection.
  Status status = slot->run();
  slot->reset();
  return status;
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  // The Statement is built before rc is checked, so a raw handle returned alongside an error still
  // gets finalized.
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return db_error(db_.get(), rc);
  // SQL with no statement in it, such as only whitespace or a comment, prepares with SQLITE_OK but
  // a null handle.
  if (!raw) return Error(ErrorCode::kDatabase, "empty SQL statement");
  return stmt;
}

Result<CachedStatement> Connection::prepare(std::string_view sql) {
  // On a hit the entry moves to the front and is lent out. On a miss a new entry is prepared,
  // pushed to the front already marked in use, and indexed by a view of its own stored text.
  auto found = index_.find(sql);
  if (found != index_.end()) {
    auto it = found->second;
    if (it->in_use) {
      // The same SQL is already lent out (a nested use): give this caller its own statement.
      TW_ASSIGN_OR_RETURN(Statement fresh, prepare_uncached(sql));
      return CachedStatement(std::move(fresh));
    }
    cache_.splice(cache_.begin(), cache_, it);
    it->in_use = true;
    return CachedStatement(&it->in_use, &it->stmt);
  }
  TW_ASSIGN_OR_RETURN(Statement stmt, prepare_uncached(sql));
  cache_.push_front(Entry{std::string(sql), std::move(stmt), true});
  auto it = cache_.begin();
  index_.emplace(std::string_view(it->sql), it);
  // Evict from the cold end, skipping statements that are lent out.
  for (auto victim = std::prev(cache_.end());
       cache_.size() > kStatementCacheSize && victim != cache_.begin();) {
    auto prev = std::prev(victim);
    if (!victim->in_use) {
      index_.erase(std::string_view(victim->sql));
      cache_.erase(victim);
    }
    victim = prev;
  }
  return CachedStatement(&it->in_use, &it->stmt);
}

}  // namespace tarnwick::store

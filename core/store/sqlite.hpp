// Owner classes over SQLite's C interface: Db (one sqlite3 handle), Statement (one prepared
// statement with typed binds and column reads) and Connection (a Db with its LRU cache of
// prepared statements). A Connection and everything prepared on it belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/util/result.hpp"

namespace tarnwick::store {

// The error of the last failed call on `db`, with SQLite's own message.
Error db_error(sqlite3* db, int rc);
// A plain database error with the given message (code kDatabase).
Error db_error(std::string message);
// `error`, the last failure on `db`, saying "disk is full (…)" where SQLite reported an I/O or
// open error that the system gave as ENOSPC (growing the shared-memory index, creating a file):
// SQLite's own text for those names no cause. Any other error is returned as it is.
Error name_full_disk(sqlite3* db, Error error);

// `path` as an absolute, normalised name, which SQLite always reads as a plain file name (never a
// "file:" URI or ":memory:"). Where the working folder cannot be found, a relative `path` stays
// relative (as "./…"): opening it then fails with require_working_folder's error.
std::string absolute_file_name(const std::filesystem::path& path);

// An error naming the cause when `path` is relative and the working folder is gone (removed while
// the process stood in it): no relative name can be opened or made then, and the system's own
// "No such file or directory" would not say why. OK for an absolute path or a working folder
// that exists.
Status require_working_folder(const std::filesystem::path& path);

// Owns one sqlite3 handle; closes it on destruction.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;

  // Opens `filename` with the given sqlite3_open_v2 flags, through the named VFS (null: the
  // default one).
  [[nodiscard]] static Result<Db> open(const std::string& filename, int flags,
                                       const char* vfs = nullptr);

  sqlite3* get() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

// Owns one prepared statement. Bind errors are kept and reported by the next step(), so binds
// chain: `stmt.bind(1, id).bind(2, text);`.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bind_rc_(std::exchange(other.bind_rc_, SQLITE_OK)) {}
  Statement& operator=(Statement&& other) noexcept;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  // Unsigned counts and limits saturate at INT64_MAX, so a huge limit never becomes -1.
  Statement& bind(int index, uint64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind_blob(int index, const void* data, size_t size);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Advances to the next row: true when a row is available, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until done (rows, if any, are skipped).
  [[nodiscard]] Status run();
  // Resets the statement and clears its bindings, ready for reuse.
  void reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }

  // Unchecked reads: SQLite's own conversions apply.
  int64_t int64_at(int i) const { return sqlite3_column_int64(stmt_, i); }
  double double_at(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view text_view_at(int i) const;

  // Checked reads: a NULL or a value of another storage class is an invalid-column-type error.
  // A real column also accepts an integer value.
  [[nodiscard]] Result<int64_t> get_int64(int i) const;
  [[nodiscard]] Result<double> get_double(int i) const;
  [[nodiscard]] Result<std::string> get_text(int i) const;
  [[nodiscard]] Result<std::optional<int64_t>> get_opt_int64(int i) const;
  [[nodiscard]] Result<std::optional<double>> get_opt_double(int i) const;
  [[nodiscard]] Result<std::optional<std::string>> get_opt_text(int i) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Error column_type_error(int i) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = SQLITE_OK;  // first failed bind since the last reset
};

class Connection;

// Told before a connection begins a write transaction of its own (BEGIN IMMEDIATE), while the
// connection holds no lock yet; it may hold the caller back for a while.
class WriteGate {
 public:
  virtual void before_write() = 0;
  // Whether before_write would hold a caller back now; never waits.
  virtual bool holding() = 0;
  // Whether the log has just started over and no commit of this process came since: the next
  // commit writes the log's new header and syncs it. Never waits.
  virtual bool log_starts_over() { return false; }

 protected:
  ~WriteGate() = default;
};

// A statement lent out by a connection's cache. While the guard lives the cached statement is
// marked in use and no eviction finalizes it; the guard resets it and hands it back on release.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(bool* in_use, Statement* stmt) : in_use_(in_use), stmt_(stmt) {}
  explicit CachedStatement(Statement owned);

  bool* in_use_ = nullptr;  // the cache entry's flag; null for a statement owned by the guard
  Statement* stmt_ = nullptr;
  std::optional<Statement> owned_;  // a second use of SQL already lent out
};

// One open database connection with its statement cache. Not movable: guards point into it.
class Connection {
 public:
  // A process that records and recalls runs both paths' statements (about 25) on the one
  // connection it reuses; a smaller cache recompiled the recall's statements after every write.
  static constexpr size_t kStatementCacheSize = 64;

  explicit Connection(Db db) : serial_(next_serial()), db_(std::move(db)) {}
  // Finalizes the statements and closes the handle under one StoreCall.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_.get(); }
  // Distinct for every connection the process opens (an address may be reused by a later one).
  uint64_t serial() const { return serial_; }

  // Runs one or more SQL statements without parameters.
  [[nodiscard]] Status exec(std::string_view sql);

  // Transaction control, each statement prepared once per connection and kept apart from the
  // statement cache.
  // kTryBeginImmediate is BEGIN IMMEDIATE that never waits at the write gate: while the gate
  // holds writers back it fails at once with a busy error. (Waiting for the write lock itself is
  // the busy handler's business.)
  enum class Control { kBeginImmediate, kBeginDeferred, kCommit, kRollback, kTryBeginImmediate };
  [[nodiscard]] Status control(Control which);
  // Prepares through the cache of kStatementCacheSize statements keyed by SQL text, least
  // recently used evicted.
  [[nodiscard]] Result<CachedStatement> prepare(std::string_view sql);
  // Prepares a statement outside the cache.
  [[nodiscard]] Result<Statement> prepare_uncached(std::string_view sql);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  int64_t changes() const { return sqlite3_changes64(db_.get()); }
  bool autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }
  size_t cached_statement_count() const { return cache_.size(); }
  bool is_cached(std::string_view sql) const { return index_.count(sql) != 0; }

  // Keeps `owner` alive until this connection has closed (for hooks installed on the handle).
  void keep_alive(std::shared_ptr<void> owner) { kept_alive_ = std::move(owner); }
  // `gate` is asked before every BEGIN IMMEDIATE; the caller keeps it alive (see keep_alive).
  void set_write_gate(WriteGate* gate) { write_gate_ = gate; }
  WriteGate* write_gate() const { return write_gate_; }

 private:
  struct Entry {
    std::string sql;
    Statement stmt;
    bool in_use = false;
  };

  static uint64_t next_serial();

  uint64_t serial_;
  std::shared_ptr<void> kept_alive_;  // declared before db_, so released after the close
  WriteGate* write_gate_ = nullptr;
  Db db_;
  // Both declared after db_ so their statements are finalized before the close.
  std::array<std::optional<Statement>, 5> control_;
  // Most recently used first.
  std::list<Entry> cache_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view Entry::sql
};

}  // namespace tarnwick::store

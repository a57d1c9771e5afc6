#include "core/store/pool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/migrate/migrate.hpp"
#include "core/store/busy.hpp"
#include "core/store/edges.hpp"
#include "core/store/open_leftovers.hpp"
#include "core/store/transaction.hpp"
#include "core/store/page_cache.hpp"
#include "core/store/wal_vfs.hpp"
#include "core/util/clock.hpp"
#include "core/util/phase_trace.hpp"

namespace tarnwick::store {

namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// SQLite reads names starting with "file:" as URIs whatever the open flags say, and ":memory:"
// as a private in-memory database; a user's path must always name a file.
std::string plain_file_name(const std::string& path) {
  if (path == ":memory:" || path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

std::mutex g_pieces_mu;
BelowSqlite g_pieces;  // guarded by g_pieces_mu

BelowSqlite below_sqlite() {
  std::lock_guard lock(g_pieces_mu);
  return g_pieces;
}

// Runs once per process, before the first connection of ours is opened: the page cache wrapper
// can only be installed while SQLite is not yet initialized.
void prepare_sqlite() {
  static const bool prepared = [] {
    // SQLite counts the memory it holds under one process-wide mutex, taken by every allocation
    // and free of every connection; with a background thread reading (a graph rebuild, a
    // checkpoint) the recall thread would queue on it, sleep, and wake on another core. Nothing
    // here reads those counts. Refused, harmlessly, where SQLite is already initialized.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (below_sqlite().page_cache) (void)install_page_cache_wrapper();
    return true;
  }();
  (void)prepared;
}

std::string next_memdb_uri() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("file:/tw-mem-{}-{}?vfs=memdb", static_cast<long>(::getpid()),
                     counter.fetch_add(1, std::memory_order_relaxed));
}

// Switching a file to WAL needs a moment of exclusive access, and SQLite reports a clash there
// at once instead of through the busy handler; so it is retried here for the busy timeout.
Status enable_wal(Connection& conn) {
  const int64_t deadline = clock::monotonic_ns() + int64_t{kBusyTimeoutMs} * 1'000'000;
  int64_t pause_us = 500;
  for (;;) {
    Status st = conn.exec("PRAGMA journal_mode=WAL");
    if (st.ok() || st.error().code() != ErrorCode::kBusy || clock::monotonic_ns() >= deadline) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    pause_us = std::min<int64_t>(pause_us * 2, 20'000);
  }
}

// `error` as a failure concerning the file at `path`: its outermost message names the file
// ("{path}: unable to open database file"), so that every caller's report says which file it
// was; its causes are kept. A full disk is named as such (see name_full_disk).
Error at_path(const std::string& path, sqlite3* db, const Error& error) {
  const Error named = name_full_disk(db, error);
  const std::vector<std::string>& chain = named.chain();
  std::string outer = fmt::format("{}: {}", path, chain.front());
  if (chain.size() == 1) return Error(named.code(), std::move(outer));
  Error out(named.code(), chain.back());
  for (size_t i = chain.size() - 2; i > 0; --i) out = std::move(out).wrap(chain[i]);
  return std::move(out).wrap(std::move(outer));
}

// Sets a connection to a file store up as every connection of ours is.
Status set_up_file_connection(Connection& conn, bool refuse_newer_schema) {
  int rc = set_busy_wait(conn.handle(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return db_error(conn.handle(), rc);
  // Switching to WAL rewrites the file header, so a file this build cannot read is refused
  // before that and stays byte for byte as it was.
  if (refuse_newer_schema) {
    TW_ASSIGN_OR_RETURN(int64_t version, migrate::read_user_version(conn));
    if (version > migrate::SCHEMA_VERSION) return migrate::newer_schema_error(version);
  }
  // A new file gets 2 KiB pages (SQLite's default is 4 KiB). Every commit appends each page it
  // touched to the log, and a decision touches about forty-five, most of them index leaves
  // where it changes a few dozen bytes; halving the page halves the bytes a commit writes,
  // which is what bounds sustained writing on a busy disk. It must come before the switch to
  // WAL, which creates the file; on an existing file it changes nothing.
  TW_TRY(conn.exec("PRAGMA page_size=2048"));
  TW_TRY(enable_wal(conn));
  TW_TRY(conn.exec("PRAGMA synchronous=NORMAL"));
  // A page cache of 16 MiB (SQLite's default is 2 MiB) keeps the hot index pages of a large
  // store in memory instead of re-reading them from the file on every statement.
  TW_TRY(conn.exec("PRAGMA cache_size=-16384"));
  // The log is trimmed back to its bound whenever it starts over.
  TW_TRY(conn.exec(fmt::format("PRAGMA journal_size_limit={}", kLogBoundBytes)));
  TW_TRY(conn.exec("PRAGMA foreign_keys=ON"));
  // Reads of the database file go through a read-only memory map (up to SQLite's usual 2 GiB
  // cap). Every commit by another connection empties a connection's page cache; in a process
  // that keeps writing, each query would otherwise copy every page it touches back in with a
  // read call. Writes still go through the file layer, and the log is read as before.
  TW_TRY(conn.exec("PRAGMA mmap_size=2147418112"));
  return ok_status();
}

// Every error names the file (see at_path).
Result<std::unique_ptr<Connection>> open_file_connection(const std::string& path,
                                                         bool refuse_newer_schema) {
  const char* vfs = below_sqlite().batching_vfs ? wal_batching_vfs_name() : nullptr;
  Result<Db> db = Db::open(plain_file_name(path), kFlags, vfs);
  if (!db.ok()) return at_path(path, nullptr, db.error());
  auto conn = std::make_unique<Connection>(std::move(*db));
  if (Status set = set_up_file_connection(*conn, refuse_newer_schema); !set.ok()) {
    return at_path(path, conn->handle(), set.error());
  }
  return conn;
}

Result<std::unique_ptr<Connection>> open_with_settings(ConnPool& pool, bool refuse_newer_schema) {
  if (!pool.path) {
    TW_ASSIGN_OR_RETURN(Db db, Db::open(pool.memdb_uri, kFlags | SQLITE_OPEN_URI));
    auto conn = std::make_unique<Connection>(std::move(db));
    int rc = set_busy_wait(conn->handle(), kBusyTimeoutMs);
    if (rc != SQLITE_OK) return db_error(conn->handle(), rc);
    TW_TRY(conn->exec("PRAGMA foreign_keys=ON"));
    return conn;
  }
  TW_ASSIGN_OR_RETURN(auto conn, open_file_connection(*pool.path, refuse_newer_schema));
  if (pool.checkpointer) Checkpointer::attach(pool.checkpointer, *conn);
  return conn;
}

Result<std::shared_ptr<ConnPool>> new_pool(const std::optional<std::string>& path,
                                           bool first_is_checked) {
  if (path && path->empty()) {
    return Error(ErrorCode::kInvalidArgument, "database path is empty");
  }
  prepare_sqlite();
  auto pool = std::make_shared<ConnPool>();
  pool->path = path;
  pool->max_idle = path ? kFileMaxIdle : kMemoryMaxIdle;
  if (path && below_sqlite().checkpoint_thread) {
    // The thread's own connection: the same settings, without the hook (it never commits).
    pool->checkpointer = std::make_shared<Checkpointer>(
        [file = *path] { return open_file_connection(file, false); });
  }
  if (!path) {
    pool->memdb_uri = next_memdb_uri();
    TW_ASSIGN_OR_RETURN(pool->anchor, open_with_settings(*pool, false));
  }
  TW_ASSIGN_OR_RETURN(auto first, open_with_settings(*pool, first_is_checked));
  pool->idle.push_back(std::move(first));
  return pool;
}

Result<CausalStore> open_store(const std::optional<std::string>& path) {
  StoreCall call;
  TW_ASSIGN_OR_RETURN(auto pool, new_pool(path, true));
  TW_ASSIGN_OR_RETURN(auto conn, pool_checkout(*pool));
  // On failure the connection and then the pool are closed as they go out of scope.
  if (Status migrated = migrate::run_migrations(*conn); !migrated.ok()) {
    if (!path) return std::move(migrated).error();
    return at_path(*path, conn->handle(), migrated.error());
  }
  if (path) seed_distill_sequence(*conn);
  pool_checkin(*pool, std::move(conn));
  CausalStore store;
  store.pool = std::move(pool);
  store.access_buffer = std::make_shared<AccessBuffer>();
  store.access_buffer->pool = store.pool;
  store.edge_token_cache = std::make_shared<EdgeTokenCache>();
  store.edge_token_cache_cap = kEdgeTokenCacheCap;
  return store;
}

}  // namespace

void set_below_sqlite(const BelowSqlite& pieces) {
  std::lock_guard lock(g_pieces_mu);
  g_pieces = pieces;
}

ConnPool::ConnPool() : owner_pid(::getpid()) {}

ConnPool::~ConnPool() {
  if (::getpid() != owner_pid) {
    for (auto& conn : idle) keep_inherited(conn.release());
    keep_inherited(anchor.release());
    return;
  }
  StoreCall call;
  idle.clear();
  anchor.reset();
  // The companions' own connections (a cache's) close under the same call.
  std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
  {
    std::lock_guard lock(companions_mu);
    gone.swap(companions);
  }
}

void CausalStore::note_access(std::span<const int64_t> edge_ids) const {
  if (edge_ids.empty()) return;
  std::lock_guard lock(access_buffer->mu);
  access_buffer->ids.insert(edge_ids.begin(), edge_ids.end());
}

PooledConn::~PooledConn() {
  if (conn_ && pool_) pool_checkin(*pool_, std::move(conn_));
}

Result<std::shared_ptr<ConnPool>> open_pool(const std::optional<std::string>& path) {
  return new_pool(path, false);
}

Result<std::unique_ptr<Connection>> open_connection(ConnPool& pool) {
  return open_with_settings(pool, false);
}

Result<std::unique_ptr<Connection>> pool_checkout(ConnPool& pool) {
  std::lock_guard lock(pool.mu);
  if (!pool.idle.empty()) {
    auto conn = std::move(pool.idle.back());
    pool.idle.pop_back();
    return conn;
  }
  return open_connection(pool);
}

void pool_checkin(ConnPool& pool, std::unique_ptr<Connection> conn) {
  if (!conn) return;
  if (!conn->autocommit()) (void)conn->exec("ROLLBACK");
  std::unique_ptr<Connection> surplus;  // closed after the lock is released
  {
    std::lock_guard lock(pool.mu);
    if (pool.idle.size() < pool.max_idle) {
      pool.idle.push_back(std::move(conn));
    } else {
      surplus = std::move(conn);
    }
  }
}

namespace {

std::atomic<AuditFailureReporter> g_audit_reporter{nullptr};
std::atomic<uint64_t> g_audit_rows{0};
thread_local int t_no_wait_scopes = 0;

void report_audit_failure(const Error& error) {
  if (auto* reporter = g_audit_reporter.load()) reporter(error);
}

Status insert_audit_row(Connection& conn, const PendingAuditRow& row) {
  TW_ASSIGN_OR_RETURN(
      auto ins,
      conn.prepare("INSERT INTO recall_audit (created_at, query, task_tag, server, mode, "
                   "seeds_json, activated_nodes, max_hop, results_json, latency_ms, "
                   "result_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  ins->bind(1, row.created_at).bind(2, row.query).bind(3, row.task_tag).bind(4, row.server);
  ins->bind(5, row.mode).bind(6, row.seeds_json).bind(7, row.activated_nodes);
  ins->bind(8, row.max_hop).bind(9, row.results_json).bind(10, row.latency_ms);
  ins->bind(11, row.result_count);
  return ins->run();
}

// Drops rows older than the age limit, then every row outside the kAuditKeepRows highest ids,
// that is the lowest (count - kAuditKeepRows) ids: counted through the small created_at index
// and deleted from the low end, so a prune reads the hundred or so rows it removes rather than
// walking ten thousand full rows down from the top. The second step runs only after the first
// succeeded.
Status prune_audit(Connection& conn) {
  const phase_trace::Scope pruning(phase_trace::kAuditPrune);
  {
    TW_ASSIGN_OR_RETURN(auto old, conn.prepare("DELETE FROM recall_audit WHERE created_at < ?1"));
    old->bind(1, clock::now_unix() - kAuditMaxAgeSeconds);
    TW_TRY(old->run());
  }
  int64_t rows = 0;
  {
    TW_ASSIGN_OR_RETURN(auto count, conn.prepare("SELECT count(*) FROM recall_audit"));
    TW_ASSIGN_OR_RETURN(bool found, count->step());
    if (found) rows = count->int64_at(0);
  }
  if (rows > kAuditKeepRows) {
    TW_ASSIGN_OR_RETURN(auto excess,
                        conn.prepare("DELETE FROM recall_audit WHERE id IN (SELECT id FROM "
                                     "recall_audit ORDER BY id ASC LIMIT ?1)"));
    excess->bind(1, rows - kAuditKeepRows);
    TW_TRY(excess->run());
  }
  return ok_status();
}

// Runs one statement without parameters through the connection's cache.
Status run_cached(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  return stmt->run();
}

// Bumps every count or, where one update fails, none (the rest of the transaction goes on).
void bump_access_counts(Connection& conn, const std::unordered_set<int64_t>& ids) {
  if (ids.empty()) return;
  const phase_trace::Scope bumping(phase_trace::kAccessBumps);
  auto stmt = conn.prepare(
      "UPDATE causal_edges SET access_count = access_count + 1, last_accessed_at = ?1 "
      "WHERE id = ?2");
  if (!stmt.ok() || !run_cached(conn, "SAVEPOINT access_bumps").ok()) return;
  const int64_t now = clock::now_unix();
  // In id order the updates walk the table's pages once instead of hopping between them.
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  bool all_ok = true;
  for (int64_t id : sorted) {
    (*stmt)->bind(1, now).bind(2, id);
    all_ok = (*stmt)->run().ok();
    (*stmt)->reset();
    if (!all_ok) break;
  }
  if (conn.autocommit()) return;  // the failure rolled the whole transaction back
  if (!all_ok) (void)run_cached(conn, "ROLLBACK TO access_bumps");
  (void)run_cached(conn, "RELEASE access_bumps");
}

// Writes the buffer in one transaction; the caller holds buffer.mu. With `wait` false it begins
// only where that needs no wait, and otherwise returns false and keeps the buffer as it is. Once
// begun, the buffer is emptied whatever happens: access-count errors are dropped (the counts are
// advisory), and each audit row that cannot be written goes to the failure reporter.
bool flush_buffer(Connection& conn, AccessBuffer& buffer, bool wait) {
  if (buffer.ids.empty() && buffer.audits.empty()) return true;
  const phase_trace::Scope flushing(phase_trace::kBufferFlush);
  Status begun = ok_status();
  if (wait) {
    begun = conn.control(Connection::Control::kBeginImmediate);
  } else {
    // The first commit after the log started over writes the log's new header and syncs it: a
    // writer of the process, coming soon after whatever filled the log, pays for that rather
    // than a recall, unless the rows have piled up (a process that no longer writes).
    if (WriteGate* gate = conn.write_gate();
        gate != nullptr && buffer.audits.size() < kAuditRowsLeftForWriters &&
        gate->log_starts_over()) {
      return false;
    }
    // Without a busy handler SQLite answers at once when another connection holds the lock.
    sqlite3_busy_handler(conn.handle(), nullptr, nullptr);
    begun = conn.control(Connection::Control::kTryBeginImmediate);
    (void)set_busy_wait(conn.handle(), kBusyTimeoutMs);
    if (!begun.ok() && begun.error().code() == ErrorCode::kBusy) return false;
  }
  std::vector<PendingAuditRow> audits = std::move(buffer.audits);
  buffer.audits.clear();
  if (!begun.ok()) {
    buffer.ids.clear();
    for (size_t i = 0; i < audits.size(); ++i) report_audit_failure(begun.error());
    return true;
  }
  bump_access_counts(conn, buffer.ids);
  buffer.ids.clear();
  size_t written = 0;
  for (const auto& row : audits) {
    if (conn.autocommit()) {
      // A failure rolled the whole transaction back: nothing more can be written in it.
      report_audit_failure(Error(ErrorCode::kDatabase, "transaction rolled back"));
      continue;
    }
    Status st = insert_audit_row(conn, row);
    if (st.ok()) {
      ++written;
    } else {
      report_audit_failure(st.error());
    }
  }
  bool prune = false;
  if (written > 0 && g_audit_rows.fetch_add(written) + written >= kAuditPruneEvery) {
    g_audit_rows.store(0);
    prune = true;
  }
  Status pruned = ok_status();
  if (prune && !conn.autocommit()) pruned = prune_audit(conn);
  if (conn.autocommit()) {
    // Rolled back by a failed statement: the rows counted above are not in the file.
    for (size_t i = 0; i < written; ++i) {
      report_audit_failure(Error(ErrorCode::kDatabase, "transaction rolled back"));
    }
    return true;
  }
  Status committed = conn.control(Connection::Control::kCommit);
  if (!committed.ok()) {
    if (!conn.autocommit()) (void)conn.control(Connection::Control::kRollback);
    for (size_t i = 0; i < written; ++i) report_audit_failure(committed.error());
    return true;
  }
  if (!pruned.ok()) report_audit_failure(pruned.error());
  return true;
}

}  // namespace

AccessBuffer::~AccessBuffer() {
  if (!pool || ::getpid() != pool->owner_pid) return;
  if (ids.empty() && audits.empty()) return;
  StoreCall call;
  auto conn = pool_checkout(*pool);
  if (!conn.ok()) {
    for (size_t i = 0; i < audits.size(); ++i) report_audit_failure(conn.error());
    return;
  }
  (void)flush_buffer(**conn, *this, true);
  pool_checkin(*pool, std::move(*conn));
}

void set_audit_failure_reporter(AuditFailureReporter reporter) { g_audit_reporter.store(reporter); }

uint64_t audit_rows_since_prune() { return g_audit_rows.load(); }
void set_audit_rows_since_prune(uint64_t n) { g_audit_rows.store(n); }

NoWaitBookkeeping::NoWaitBookkeeping() { ++t_no_wait_scopes; }
NoWaitBookkeeping::~NoWaitBookkeeping() { --t_no_wait_scopes; }

Result<PooledConn> checkout_connection(const CausalStore& store) {
  const phase_trace::Scope checkout(phase_trace::kCheckout);
  StoreCall call;
  TW_ASSIGN_OR_RETURN(auto conn, pool_checkout(*store.pool));
  {
    std::lock_guard lock(store.access_buffer->mu);
    AccessBuffer& buffer = *store.access_buffer;
    (void)flush_buffer(*conn, buffer,
                       t_no_wait_scopes == 0 || buffer.audits.size() >= kMaxBufferedAuditRows);
  }
  return PooledConn(std::move(call), store.pool, std::move(conn));
}

void write_audit_row(const CausalStore& store, PendingAuditRow row) {
  // Declared before the buffer's lock, so the connection is parked (or closed) after its release.
  std::optional<PooledConn> conn;
  StoreCall call;
  if (auto got = pool_checkout(*store.pool); got.ok()) {
    conn.emplace(std::move(call), store.pool, std::move(*got));
  }
  std::lock_guard lock(store.access_buffer->mu);
  store.access_buffer->audits.push_back(std::move(row));
  // Without a connection the row is kept for the next check-out.
  if (conn) {
    (void)flush_buffer(**conn, *store.access_buffer,
                       store.access_buffer->audits.size() >= kMaxBufferedAuditRows);
  }
}

Result<CausalStore> open_file(const std::string& path) {
  // A new store that could not be opened (a full disk, say) leaves no empty file behind; every
  // connection to it is closed by the time open_store returns.
  const OpenLeftovers leftovers(path.empty() ? path : plain_file_name(path));
  Result<CausalStore> store = open_store(path);
  if (!store.ok() && !path.empty()) leftovers.remove();
  return store;
}

Result<CausalStore> open_in_memory() { return open_store(std::nullopt); }

Result<std::string> file_full_path(const std::string& path) {
  prepare_sqlite();  // before anything initializes SQLite
  const char* vfs_name = below_sqlite().batching_vfs ? wal_batching_vfs_name() : nullptr;
  sqlite3_vfs* vfs = sqlite3_vfs_find(vfs_name);
  if (vfs == nullptr) return Error(ErrorCode::kInternal, "no SQLite file system");
  std::string full(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
  // Following a link answers SQLITE_OK_SYMLINK, an SQLITE_OK with extra bits.
  const int rc = vfs->xFullPathname(vfs, plain_file_name(path).c_str(),
                                    static_cast<int>(full.size()), full.data());
  if ((rc & 0xff) != SQLITE_OK) {
    return Error(ErrorCode::kIo, fmt::format("{}: {}", path, sqlite3_errstr(rc)));
  }
  full.resize(full.find('\0'));
  return full;
}

}  // namespace tarnwick::store

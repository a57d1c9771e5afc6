#include "core/store/pool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/migrate/migrate.hpp"
#include "core/store/busy.hpp"
#include "core/store/edges.hpp"
#include "core/store/transaction.hpp"
#include "core/store/page_cache.hpp"
#include "core/store/wal_vfs.hpp"
#include "core/util/clock.hpp"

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

Result<std::unique_ptr<Connection>> open_file_connection(const std::string& path,
                                                         bool refuse_newer_schema) {
  const char* vfs = below_sqlite().batching_vfs ? wal_batching_vfs_name() : nullptr;
  TW_ASSIGN_OR_RETURN(Db db, Db::open(plain_file_name(path), kFlags, vfs));
  auto conn = std::make_unique<Connection>(std::move(db));
  int rc = set_busy_wait(conn->handle(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return db_error(conn->handle(), rc);
  // Switching to WAL rewrites the file header, so a file this build cannot read is refused
  // before that and stays byte for byte as it was.
  if (refuse_newer_schema) {
    TW_ASSIGN_OR_RETURN(int64_t version, migrate::read_user_version(*conn));
    if (version > migrate::SCHEMA_VERSION) return migrate::newer_schema_error(version);
  }
  // A new file gets 2 KiB pages (SQLite's default is 4 KiB). Every commit appends each page it
  // touched to the log, and a decision touches about forty-five, most of them index leaves
  // where it changes a few dozen bytes; halving the page halves the bytes a commit writes,
  // which is what bounds sustained writing on a busy disk. It must come before the switch to
  // WAL, which creates the file; on an existing file it changes nothing.
  TW_TRY(conn->exec("PRAGMA page_size=2048"));
  TW_TRY(enable_wal(*conn));
  TW_TRY(conn->exec("PRAGMA synchronous=NORMAL"));
  // A page cache of 16 MiB (SQLite's default is 2 MiB) keeps the hot index pages of a large
  // store in memory instead of re-reading them from the file on every statement.
  TW_TRY(conn->exec("PRAGMA cache_size=-16384"));
  // The log is trimmed back to its bound whenever it starts over.
  TW_TRY(conn->exec(fmt::format("PRAGMA journal_size_limit={}", kLogBoundBytes)));
  TW_TRY(conn->exec("PRAGMA foreign_keys=ON"));
  // Reads of the database file go through a read-only memory map (up to SQLite's usual 2 GiB
  // cap). Every commit by another connection empties a connection's page cache; in a process
  // that keeps writing, each query would otherwise copy every page it touches back in with a
  // read call. Writes still go through the file layer, and the log is read as before.
  TW_TRY(conn->exec("PRAGMA mmap_size=2147418112"));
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
  TW_ASSIGN_OR_RETURN(auto pool, new_pool(path, true));
  TW_ASSIGN_OR_RETURN(auto conn, pool_checkout(*pool));
  // On failure the connection and then the pool are closed as they go out of scope.
  TW_TRY(migrate::run_migrations(*conn));
  if (path) seed_distill_sequence(*conn);
  pool_checkin(*pool, std::move(conn));
  CausalStore store;
  store.pool = std::move(pool);
  store.access_buffer = std::make_shared<AccessBuffer>();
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
  idle.clear();
  anchor.reset();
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

void flush_access_counts(Connection& conn, std::unordered_set<int64_t>& ids) {
  int64_t now = clock::now_unix();
  auto tx = Transaction::begin_deferred(conn);
  if (tx.ok()) {
    auto stmt = conn.prepare(
        "UPDATE causal_edges SET access_count = access_count + 1, last_accessed_at = ?1 "
        "WHERE id = ?2");
    bool all_ok = stmt.ok();
    if (all_ok) {
      // In id order the updates walk the table's pages once instead of hopping between them.
      std::vector<int64_t> sorted(ids.begin(), ids.end());
      std::sort(sorted.begin(), sorted.end());
      for (int64_t id : sorted) {
        (*stmt)->bind(1, now).bind(2, id);
        all_ok = (*stmt)->run().ok();
        (*stmt)->reset();
        if (!all_ok) break;
      }
    }
    if (all_ok) (void)tx->commit();
  }
  ids.clear();
}

}  // namespace

Result<PooledConn> checkout_connection(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, pool_checkout(*store.pool));
  {
    std::lock_guard lock(store.access_buffer->mu);
    if (!store.access_buffer->ids.empty()) flush_access_counts(*conn, store.access_buffer->ids);
  }
  return PooledConn(store.pool, std::move(conn));
}

Result<CausalStore> open_file(const std::string& path) { return open_store(path); }

Result<CausalStore> open_in_memory() { return open_store(std::nullopt); }

}  // namespace tarnwick::store

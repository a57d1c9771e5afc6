// The store handle and its connection pool. A CausalStore may be shared by threads (copies share
// the pool, the access buffer and the token cache); a PooledConn belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/store/checkpointer.hpp"
#include "core/store/fork_gate.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr size_t kFileMaxIdle = 8;
inline constexpr size_t kMemoryMaxIdle = 4;
inline constexpr size_t kEdgeTokenCacheCap = 50000;

// The layers below SQLite that the stores of this process use: the log-batching VFS, the page
// cache wrapper and the checkpoint thread (without it SQLite's own automatic checkpoint runs).
// All are on by default; benchmarks turn them off one at a time. Read by every store open; the
// page cache setting counts only before the first store of the process is opened.
struct BelowSqlite {
  bool batching_vfs = true;
  bool page_cache = true;
  bool checkpoint_thread = true;
};
void set_below_sqlite(const BelowSqlite& pieces);

struct ConnPool {
  ConnPool();
  // In a child process that inherited the pool, its connections are neither closed nor used:
  // closing them could check the parent's log into the file under the parent's feet.
  ~ConnPool();

  std::optional<std::string> path;  // absent for an in-memory store
  size_t max_idle = kFileMaxIdle;

  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mu; the last one is reused first

  // In-memory stores only: the private memdb name, and a connection that keeps the database
  // alive for the pool's life however many idle connections are closed.
  std::string memdb_uri;
  std::unique_ptr<Connection> anchor;
  // File stores only: folds the write-ahead log into the database in the background. Every
  // connection of the pool holds it too, so it outlives the last of them.
  std::shared_ptr<Checkpointer> checkpointer;
  pid_t owner_pid;  // the process that opened the pool

  // The companion of type T (a cache or index kept in step with this store), made by `make` on
  // first use and freed with the pool. A companion may hold the pool only weakly.
  template <class T, class Make>
  std::shared_ptr<T> companion(Make&& make) {
    std::lock_guard lock(companions_mu);
    std::shared_ptr<void>& slot = companions[std::type_index(typeid(T))];
    if (!slot) slot = std::static_pointer_cast<void>(std::shared_ptr<T>(make()));
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex companions_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>>
      companions;  // guarded by companions_mu
};

// Retention of the recall audit trail: every kAuditPruneEvery rows written by the process, rows
// older than kAuditMaxAgeSeconds and all but the kAuditKeepRows newest are dropped.
inline constexpr int64_t kAuditMaxAgeSeconds = 2592000;  // 30 days
inline constexpr int64_t kAuditKeepRows = 10000;
inline constexpr uint64_t kAuditPruneEvery = 100;
// Past this many buffered audit rows a recall's check-out waits to write them, as any other does.
inline constexpr size_t kMaxBufferedAuditRows = 1000;
// Below this many buffered audit rows a recall leaves the first commit after a log restart (which
// syncs the log's new header) to the next writer of the process.
inline constexpr size_t kAuditRowsLeftForWriters = 32;

// One recall_audit row as the recall saw it (its time and latency are taken at the call).
struct PendingAuditRow {
  int64_t created_at = 0;
  std::string query;
  std::optional<std::string> task_tag;
  std::string server;
  std::string mode;
  std::string seeds_json;
  uint64_t activated_nodes = 0;
  int64_t max_hop = 0;
  std::string results_json;
  int64_t latency_ms = 0;
  uint64_t result_count = 0;
};

// A recall's own bookkeeping waiting to be written: causal edge ids for their access-count bump,
// and audit rows a recall could not write without waiting. The next check-out writes them first
// (so that every later read of the process sees them), and so does the last store handle's
// release.
struct AccessBuffer {
  std::mutex mu;
  std::unordered_set<int64_t> ids;       // guarded by mu
  std::vector<PendingAuditRow> audits;   // guarded by mu; oldest first
  std::shared_ptr<ConnPool> pool;        // where the release writes what is left; may be null

  AccessBuffer() = default;
  AccessBuffer(const AccessBuffer&) = delete;
  AccessBuffer& operator=(const AccessBuffer&) = delete;
  ~AccessBuffer();
};

// Called for each audit row that could not be written, with the reason; the row is then dropped.
using AuditFailureReporter = void (*)(const Error& error);
void set_audit_failure_reporter(AuditFailureReporter reporter);

// Audit rows written by this process since the last retention (tests set it).
uint64_t audit_rows_since_prune();
void set_audit_rows_since_prune(uint64_t n);

// Token lists of causal edges, filled and emptied by the semantic edge search.
struct EdgeTokenCache {
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<const std::vector<std::string>>>
      map;  // guarded by mu
};

struct CausalStore {
  std::shared_ptr<ConnPool> pool;
  std::shared_ptr<AccessBuffer> access_buffer;
  std::shared_ptr<EdgeTokenCache> edge_token_cache;
  size_t edge_token_cache_cap = kEdgeTokenCacheCap;

  // Adds returned edge ids to the access buffer; the next check-out bumps their counts.
  void note_access(std::span<const int64_t> edge_ids) const;
};

// A checked-out connection; returns it to the pool when released, on every path. Holds fork()
// back while it lives (see StoreCall), from before the check-out to after the return.
class PooledConn {
 public:
  PooledConn(StoreCall call, std::shared_ptr<ConnPool> pool, std::unique_ptr<Connection> conn)
      : call_(std::move(call)), pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&&) = delete;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& conn() const { return *conn_; }

 private:
  StoreCall call_;  // declared first: left last, once the pool is let go
  std::shared_ptr<ConnPool> pool_;
  std::unique_ptr<Connection> conn_;
};

// Opens (creating when missing) the database file at `path`, a plain file name never read as a
// URI, and brings it to the current schema. Creates no folder. Errors name the file
// ("{path}: file is not a database"); a failed open removes the file it created (see
// OpenLeftovers).
[[nodiscard]] Result<CausalStore> open_file(const std::string& path);
// A private in-memory store whose data lives exactly as long as its pool.
[[nodiscard]] Result<CausalStore> open_in_memory();
// The name under which open_file(path) reaches its database file: absolute, every link on the
// way (the last name's too, dangling or not) replaced by what it holds, as SQLite resolves it;
// its "-wal", "-shm" and "-journal" lie beside that name. Opens and creates nothing.
[[nodiscard]] Result<std::string> file_full_path(const std::string& path);

// The connection-level calls below leave holding fork() back to their caller: a connection taken
// with them is used under a StoreCall (checkout_connection does all of it).
[[nodiscard]] Result<std::shared_ptr<ConnPool>> open_pool(const std::optional<std::string>& path);
[[nodiscard]] Result<std::unique_ptr<Connection>> open_connection(ConnPool& pool);
[[nodiscard]] Result<std::unique_ptr<Connection>> pool_checkout(ConnPool& pool);
// Rolls back a transaction left open, then parks the connection or closes it when the pool is full.
void pool_checkin(ConnPool& pool, std::unique_ptr<Connection> conn);

// Checks a connection out, first writing the buffered access-count bumps and audit rows in one
// transaction, waiting for the write lock as any write does (see NoWaitBookkeeping). Access-count errors are dropped;
// an audit row that cannot be written goes to the failure reporter. The buffer is emptied either
// way.
[[nodiscard]] Result<PooledConn> checkout_connection(const CausalStore& store);

// While one lives on a thread, that thread's check-outs write the buffer only where that needs no
// wait (see write_audit_row) and otherwise leave it for a later check-out, unless it holds
// kMaxBufferedAuditRows audit rows. A recall holds one: bookkeeping must not hold it up, and
// nothing it reads depends on the buffer.
class NoWaitBookkeeping {
 public:
  NoWaitBookkeeping();
  ~NoWaitBookkeeping();
  NoWaitBookkeeping(const NoWaitBookkeeping&) = delete;
  NoWaitBookkeeping& operator=(const NoWaitBookkeeping&) = delete;
};

// Writes a recall's audit row, with the buffered access counts and audit rows before it, where
// that needs no wait: not while this process holds writes back for a log restart, nor while
// another connection holds the write lock, nor as the first commit after a restart (fewer than
// kAuditRowsLeftForWriters rows buffered). Otherwise the rows stay buffered for the next
// check-out and the call returns at once (unless kMaxBufferedAuditRows rows are buffered: then it
// waits). Every kAuditPruneEvery rows written, the retention runs in the same transaction.
void write_audit_row(const CausalStore& store, PendingAuditRow row);

}  // namespace tarnwick::store

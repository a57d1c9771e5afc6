#include "core/store/checkpointer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "core/store/pool.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {

namespace {

// How long a committing connection tries to restart the log, and how long each try waits for the
// write lock and then, holding it (writers wait meanwhile), for readers to leave the log.
constexpr int kInlineRestartWaitMs = 200;
constexpr int kInlineRestartHoldMs = 20;

struct Inherited {
  void* object;
  Inherited* next;
};
std::atomic<Inherited*> g_inherited{nullptr};

// Checkpoints hold locks on the log's shared index. A child forked in the middle of one would
// inherit SQLite's record of those locks without the locks themselves, and its own connections to
// the file would then wait on them for ever; so fork() waits for checkpoints under way. The
// gate's lock stays held from just before the fork to just after it, so that no other
// thread can hold it at that moment; the child then starts with no checkpoint under way.
struct ForkGate {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;        // guarded by mu: checkpoints under way
  bool forking = false;  // guarded by mu
};
ForkGate& fork_gate() {
  static auto* gate = new ForkGate();
  return *gate;
}

void before_fork() {
  ForkGate& g = fork_gate();
  std::unique_lock lock(g.mu);
  g.forking = true;
  g.cv.wait(lock, [&] { return g.active == 0; });
  lock.release();  // unlocked by after_fork_in_parent or after_fork_in_child
}
void after_fork_in_parent() {
  ForkGate& g = fork_gate();
  g.forking = false;
  g.cv.notify_all();
  g.mu.unlock();
}
void after_fork_in_child() {
  // Only this thread exists here; the condition may still count the parent's waiters, so it is
  // left alone.
  ForkGate& g = fork_gate();
  g.forking = false;
  g.active = 0;
  g.mu.unlock();
}

void guard_forks() {
  static const bool guarded = [] {
    (void)fork_gate();
    return ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }();
  (void)guarded;
}

// Holds fork() back for as long as it lives.
class NoFork {
 public:
  NoFork() {
    ForkGate& g = fork_gate();
    std::unique_lock lock(g.mu);
    g.cv.wait(lock, [&] { return !g.forking; });
    ++g.active;
  }
  ~NoFork() {
    ForkGate& g = fork_gate();
    std::lock_guard lock(g.mu);
    if (--g.active == 0) g.cv.notify_all();
  }
  NoFork(const NoFork&) = delete;
  NoFork& operator=(const NoFork&) = delete;
};

}  // namespace

void keep_inherited(void* object) {
  if (!object) return;
  auto* node = new Inherited{object, g_inherited.load(std::memory_order_relaxed)};
  while (!g_inherited.compare_exchange_weak(node->next, node)) {
  }
}

Checkpointer::Checkpointer(Opener open, int64_t wake_bytes, int64_t bound_bytes)
    : open_(std::move(open)),
      wake_bytes_(wake_bytes),
      bound_bytes_(bound_bytes),
      owner_pid_(::getpid()),
      sync_(new Sync()) {
  guard_forks();
}

Checkpointer::~Checkpointer() {
  if (!owned_here()) {
    // A child process: the thread does not exist here, and the lock and the condition may be in
    // the state the parent's thread left them in at the fork.
    keep_inherited(sync_);
    return;
  }
  {
    std::lock_guard lock(sync_->mu);
    stopping_ = true;
  }
  sync_->cv.notify_all();
  if (sync_->thread.joinable()) sync_->thread.join();
  delete sync_;
}

bool Checkpointer::owned_here() const { return ::getpid() == owner_pid_; }

void Checkpointer::attach(const std::shared_ptr<Checkpointer>& self, Connection& conn) {
  int page_size = 0;
  if (auto stmt = conn.prepare_uncached("PRAGMA page_size"); stmt.ok()) {
    if (auto row = stmt->step(); row.ok() && *row) page_size = static_cast<int>(stmt->int64_at(0));
  }
  if (page_size > 0) {
    std::lock_guard lock(self->sync_->mu);
    self->frame_bytes_ = page_size + 24;  // each frame carries a 24-byte header
  }
  sqlite3_wal_hook(conn.handle(), &on_commit, self.get());
  conn.keep_alive(self);
}

uint64_t Checkpointer::runs() const {
  std::lock_guard lock(sync_->mu);
  return runs_;
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (!checkpointer->owned_here()) return SQLITE_OK;
  bool wake = false;
  bool inline_only = false;
  bool restart = false;
  int64_t frame_bytes = 0;
  {
    std::lock_guard lock(checkpointer->sync_->mu);
    inline_only = checkpointer->thread_failed_;
    frame_bytes = checkpointer->frame_bytes_;
    // The log only grows until it starts over, so the thread is woken once per stretch of new
    // pages rather than on every commit past the mark.
    if (frames < checkpointer->woken_at_) checkpointer->woken_at_ = 0;
    if (int64_t{frames - checkpointer->woken_at_} * frame_bytes >= checkpointer->wake_bytes_) {
      checkpointer->woken_at_ = frames;
      wake = !inline_only;
    }
    // After a restart that waited for a reader in vain, commits go on unhindered until the log
    // has grown by another stretch, twice as long after each such failure.
    const bool past_mark = int64_t{frames} * frame_bytes >= checkpointer->bound_bytes_ / 2;
    if (!past_mark) {
      checkpointer->restart_after_ = 0;
      checkpointer->restart_stretch_ = 0;
    }
    restart = past_mark && frames >= checkpointer->restart_after_;
  }
  if (wake) checkpointer->wake();
  const int64_t log_bytes = int64_t{frames} * frame_bytes;
  if (restart) {
    // Writers of several processes that commit back to back never let a commit find the log
    // fully copied, which is when it starts over. So past half the bound the committing
    // connection holds writers back, copies the rest and waits for readers to leave the log;
    // the next commit then writes from its beginning. Another checkpoint under way makes it try
    // again shortly; a reader that keeps the log longer than the wait defers it.
    NoFork no_fork;
    sqlite3_busy_timeout(db, kInlineRestartHoldMs);
    const int64_t deadline = clock::monotonic_ns() + int64_t{kInlineRestartWaitMs} * 1'000'000;
    int rc = SQLITE_BUSY;
    int log_frames = -1;  // stays -1 when another checkpoint held the log
    while ((rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, &log_frames,
                                           nullptr)) == SQLITE_BUSY &&
           log_frames < 0 && clock::monotonic_ns() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc == SQLITE_BUSY && log_frames >= 0) {
      std::lock_guard lock(checkpointer->sync_->mu);
      int& stretch = checkpointer->restart_stretch_;
      stretch = stretch == 0 ? static_cast<int>(checkpointer->wake_bytes_ / 2 /
                                                std::max<int64_t>(frame_bytes, 1))
                             : std::min(stretch * 2, 1 << 24);
      // Below the bound the log is not let outgrow it: tries resume at seven eighths of it and
      // go on at every commit from there. Writers of other processes holding the log for a
      // moment make a try fail now and then; a stretch that skipped past the bound let eight
      // such writers take the log well beyond it. Past the bound a reader truly keeps the log,
      // and tries are spaced out.
      const int64_t bound_frames = checkpointer->bound_bytes_ / std::max<int64_t>(frame_bytes, 1);
      const int hard_frames = static_cast<int>(bound_frames / 8 * 7);
      int next = frames + stretch;
      if (frames < hard_frames) {
        next = std::min(next, hard_frames);
      } else if (frames < bound_frames) {
        next = frames + 1;
      }
      checkpointer->restart_after_ = next;
    }
  } else if (log_bytes >= checkpointer->bound_bytes_ / 4 ||
             (inline_only && log_bytes >= checkpointer->wake_bytes_)) {
    // As SQLite's own automatic checkpoint does: passive, its outcome ignored (a log that is busy
    // now is folded in later).
    NoFork no_fork;
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void Checkpointer::wake() {
  {
    std::lock_guard lock(sync_->mu);
    if (stopping_ || thread_failed_) return;
    pending_ = true;
    if (!sync_->thread.joinable()) {
      try {
        sync_->thread = std::thread([this] {
          pthread_setname_np(pthread_self(), "tw-checkpoint");
          loop();
        });
      } catch (const std::system_error&) {
        thread_failed_ = true;
        return;
      }
    }
  }
  sync_->cv.notify_one();
}

namespace {

// SQLite syncs the database after a checkpoint only when it caught up with the whole log, which a
// busy writer never lets happen; the pages copied meanwhile would all wait for the one checkpoint
// that lets the log start over, run by a committing connection. Syncing them here keeps that
// last checkpoint short. Through SQLite's own file handle: a second descriptor on the file
// would drop the process's locks on it when closed.
void sync_database(Connection& conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      !file || !file->pMethods) {
    return;
  }
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// The thread waits this long for the write lock or for readers before it tries again later; it
// must never hold up writers for long while it waits for a reader.
constexpr int kThreadBusyTimeoutMs = 50;

}  // namespace

void Checkpointer::loop() {
  std::unique_ptr<Connection>& conn = sync_->conn;
  std::unique_lock lock(sync_->mu);
  // Milliseconds until the log left behind is emptied; 0 when nothing is left behind.
  int idle_ms = 0;
  for (;;) {
    const auto ready = [this] { return stopping_ || pending_; };
    bool woken = true;
    if (idle_ms == 0) {
      sync_->cv.wait(lock, ready);
    } else {
      woken = sync_->cv.wait_for(lock, std::chrono::milliseconds(idle_ms), ready);
    }
    if (stopping_) break;
    pending_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = open_();
      if (opened.ok()) {
        conn = std::move(*opened);
        sqlite3_busy_timeout(conn->handle(), kThreadBusyTimeoutMs);
      }
    }
    // A failure (a busy log, no connection, a full disk) leaves the pages to the next wake, the
    // next idle moment or the inline checkpoint of a later commit.
    int next_idle_ms = kCheckpointIdleMs;
    if (conn) {
      NoFork no_fork;
      int log_frames = -1;
      int copied = -1;
      if (woken) {
        const int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr,
                                                 SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
        if (rc == SQLITE_OK) sync_database(*conn);
      } else {
        // No commit for a while: copy the rest and cut the log back to nothing, which also gives
        // its space back to a full disk.
        const int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr,
                                                 SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
        if (rc == SQLITE_OK && log_frames == 0) {
          next_idle_ms = 0;
        } else {
          next_idle_ms = std::min(idle_ms * 2, kCheckpointRetryMaxMs);
        }
      }
    }
    lock.lock();
    ++runs_;
    idle_ms = next_idle_ms;
  }
  lock.unlock();
  conn.reset();
}

}  // namespace tarnwick::store

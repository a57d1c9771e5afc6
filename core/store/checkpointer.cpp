#include "core/store/checkpointer.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>

#include "core/store/busy.hpp"
#include "core/store/fork_gate.hpp"
#include "core/store/pool.hpp"
#include "core/store/wal_vfs.hpp"
#include "core/util/clock.hpp"
#include "core/util/phase_trace.hpp"
#include "core/util/start_thread.hpp"

namespace tarnwick::store {

namespace {

// How long a restart of the log tries in all while another checkpoint holds the log: one asked
// for near the bound insists; the thread's own steps back soon and tries again after a later
// commit. And how long one try waits for the write lock (a transaction under way finishes first)
// and then, holding it (writers wait meanwhile), for readers to leave the log.
constexpr int kHardRestartWaitMs = 200;
constexpr int kThreadRestartWaitMs = 2;
constexpr int kRestartHoldMs = 50;
// The longest a write of this process waits at its beginning for the thread's restart; the
// restart itself gives up well before (see the waits above).
constexpr int kGateWaitMs = 1000;
// A place in the log held this long is a reader's that keeps it, not a writer's passing one.
constexpr int kReaderKeepsLogMs = 20;

struct Inherited {
  void* object;
  Inherited* next;
};
std::atomic<Inherited*> g_inherited{nullptr};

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
      sync_(new Sync()) {}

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
  conn.set_write_gate(self.get());
  conn.keep_alive(self);
}

uint64_t Checkpointer::runs() const {
  std::lock_guard lock(sync_->mu);
  return runs_;
}

uint64_t Checkpointer::restarts() const {
  std::lock_guard lock(sync_->mu);
  return restarts_;
}

uint64_t Checkpointer::failed_restarts() const {
  std::lock_guard lock(sync_->mu);
  return failed_restarts_;
}

bool Checkpointer::idle() const {
  std::lock_guard lock(sync_->mu);
  return !pending_ && !checkpointing_ && !restart_wanted_ && !hard_wanted_ && restarting_ == 0 &&
         !emptying_due_;
}

namespace {

// The thread lets the log start over from this mark on; past the hard mark a committing
// connection asks it to do so at once (without a thread, does so itself). The writes of this
// process wait for that restart while it runs, and from the stop mark on until it has run.
int64_t restart_mark(int64_t bound_bytes) { return bound_bytes / 16 * 9; }
int64_t hard_mark(int64_t bound_bytes) { return bound_bytes / 16 * 11; }
int64_t stop_mark(int64_t bound_bytes) { return bound_bytes / 16 * 12; }

// A RESTART checkpoint: it holds writers back, copies what is left, syncs and waits for readers
// to leave the log, so that the next commit writes the log from its beginning. That commit skips
// the start-over whenever another connection holds a place in the log at that moment; with
// writers of several processes trying for the write lock every millisecond this happens often
// enough for the log to outgrow its bound. So once a log was seen going on past a restart, `cut`
// asks for a TRUNCATE checkpoint instead, which starts the log over itself and cuts its file back
// to nothing (costlier: the file then grows anew). Another checkpoint under way (one of another
// process) makes it try again shortly, for longer when `hard`; a reader or a writer that kept the
// log does not: the caller tries again once a copy caught up with the log. Locks are waited for
// in short steps (see busy.hpp), as every connection of ours does, so that writers of other
// processes and this try take turns fairly. Returns SQLite's code; `log_frames` stays -1 when
// another checkpoint held the log throughout.
int restart_log(sqlite3* db, const char* schema, int busy_timeout_ms, bool hard, bool cut,
                int& log_frames) {
  const int64_t deadline =
      clock::monotonic_ns() +
      int64_t{hard ? kHardRestartWaitMs : kThreadRestartWaitMs} * 1'000'000;
  set_busy_wait(db, kRestartHoldMs);
  int rc = SQLITE_BUSY;
  for (;;) {
    log_frames = -1;
    rc = sqlite3_wal_checkpoint_v2(
        db, schema, cut ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, &log_frames,
        nullptr);
    if (rc != SQLITE_BUSY || log_frames >= 0 || clock::monotonic_ns() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  set_busy_wait(db, busy_timeout_ms);
  return rc;
}

}  // namespace

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (!checkpointer->owned_here()) return SQLITE_OK;
  return checkpointer->after_commit(db, schema, frames);
}

int Checkpointer::after_commit(sqlite3* db, const char* schema, int frames) {
  bool wake_thread = false;
  bool inline_only = false;
  bool restart = false;
  bool cut = false;
  int64_t frame_bytes = 0;
  {
    std::unique_lock lock(sync_->mu);
    inline_only = thread_failed_;
    frame_bytes = frame_bytes_;
    if (frames < woken_at_) woken_at_ = 0;
    if (frames < copied_to_) copied_to_ = 0;
    // The log started over since this connection's last commit. Where another process's writers
    // did that and took it far again meanwhile, the mark set after this thread's last restart
    // belongs to the log before: kept, it would let this process write on past the hard mark
    // without asking for a restart, and its writers would never be held.
    if (frames < log_frames_) {
      restart_after_ = 0;
      restart_stretch_ = 0;
    }
    log_frames_ = frames;
    last_commit_ns_ = clock::monotonic_ns();
    starts_over_ = false;
    // After a restart the next commit writes the log from its beginning; a log that went on
    // instead was kept by another connection, and from now on restarts cut it back themselves.
    if (restarted_at_ > 0) {
      if (frames > restarted_at_) cut_log_ = true;
      restarted_at_ = 0;
    }
    const int64_t log_bytes = int64_t{frames} * frame_bytes;
    // The log only grows until it starts over, so the thread is woken once per stretch of new
    // pages rather than on every commit; from a little before the restart mark on it is woken
    // whenever it is idle, so that it keeps up with the writers.
    const bool catching_up = log_bytes >= restart_mark(bound_bytes_) - 2 * wake_bytes_ &&
                             !checkpointing_ && frames > copied_to_;
    if (int64_t{frames - woken_at_} * frame_bytes >= wake_bytes_ || catching_up) {
      woken_at_ = frames;
      wake_thread = !inline_only;
    }
    // After a restart that waited for a reader in vain, commits go on unhindered until the log
    // has grown by another stretch, twice as long after each such failure.
    const bool past_mark =
        log_bytes >= (inline_only ? restart_mark(bound_bytes_) : hard_mark(bound_bytes_));
    if (log_bytes < restart_mark(bound_bytes_)) {
      restart_after_ = 0;
      restart_stretch_ = 0;
    }
    restart = past_mark && frames >= restart_after_;
    if (restart && thread_ready_ && !inline_only) {
      // The thread lets the log start over at once. This commit does not wait for it: the next
      // write of this process does, when it begins (see before_write). While a reader keeps the
      // log no restart can succeed, and writers go on until a copy caught up with the log.
      if (!reader_seen_ && !probe_ && !restart_wanted_ && !hard_wanted_) {
        hard_wanted_ = true;
        pending_ = true;
        lock.unlock();
        sync_->cv.notify_all();
      }
      return SQLITE_OK;
    }
    if (restart) {
      // This process's thread finishes the checkpoint it is in first and starts no other until
      // the restart is over.
      cut = cut_log_;
      ++restarting_;
      sync_->cv.wait(lock, [this] { return !checkpointing_; });
    }
  }
  if (wake_thread) wake();
  if (restart) {
    // No thread to do it: the committing connection lets the log start over itself.
    StoreCall call;
    int log_frames = -1;
    const int rc = restart_log(db, schema, kBusyTimeoutMs, true, cut, log_frames);
    failures_.note(db, rc, true);
    {
      std::lock_guard lock(sync_->mu);
      --restarting_;
      note_restart(rc, frames, log_frames);
    }
    sync_->cv.notify_all();
  } else if (inline_only && int64_t{frames} * frame_bytes >= wake_bytes_) {
    // As SQLite's own automatic checkpoint does: passive, its outcome ignored (a log that is busy
    // now is folded in later).
    StoreCall call;
    int log_frames = -1;
    int copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    failures_.note(db, rc, copied >= log_frames);
  }
  return SQLITE_OK;
}

void Checkpointer::before_write() {
  if (!owned_here()) return;
  std::unique_lock lock(sync_->mu);
  // A restart asked for is held up only by a copy the thread has under way; writers go on
  // meanwhile unless the log has neared its bound. Once the thread restarts, SQLite keeps writers
  // out anyway, and they wait here instead of retrying for the write lock. Where writers of other
  // connections were seen keeping the log going (they are not held here), this process's writers
  // wait from the request on, to leave the others the room up to the bound.
  const auto held = [this] { return holds_writers(); };
  if (!held()) return;
  // The thread is letting the log start over, or must before the log grows much further: a write
  // beginning now would take the write lock from it. The wait is bounded all the same: by
  // kGateWaitMs, or while the thread is in a restart (its copy and syncs take that long on a slow
  // disk) by the busy timeout, as long as the write would wait for a lock SQLite holds.
  const phase_trace::Scope waiting(phase_trace::kGateWait);
  const auto start = std::chrono::steady_clock::now();
  const auto free = [&] { return !held() || stopping_ || !thread_ready_ || fork_waits_; };
  if (sync_->cv.wait_until(lock, start + std::chrono::milliseconds(kGateWaitMs), free)) return;
  sync_->cv.wait_until(lock, start + std::chrono::milliseconds(kBusyTimeoutMs),
                       [&] { return free() || !restart_wanted_; });
}

bool Checkpointer::holds_writers() const {
  if (restart_wanted_) return true;
  if (!hard_wanted_) return false;
  return cut_log_ || int64_t{log_frames_} * frame_bytes_ >= stop_mark(bound_bytes_);
}

bool Checkpointer::holding() {
  if (!owned_here()) return false;
  std::lock_guard lock(sync_->mu);
  // A gate whose wait would end at once (the thread is stopping, has no connection or waits for
  // a fork) holds nobody back.
  return holds_writers() && !stopping_ && thread_ready_ && !fork_waits_;
}

bool Checkpointer::log_starts_over() {
  if (!owned_here()) return false;
  std::lock_guard lock(sync_->mu);
  return starts_over_;
}

void Checkpointer::note_restart(int rc, int frames, int log_frames) {
  if (rc == SQLITE_OK) {
    // Nothing more to do until the next commit has started the log over.
    copied_to_ = std::max(frames, log_frames);
    restart_after_ = copied_to_ + 1;
    if (!cut_log_) restarted_at_ = copied_to_;
  } else if (log_frames >= 0) {
    // A reader kept the log: the next try waits until the log has grown by another stretch.
    restart_stretch_ =
        restart_stretch_ == 0
            ? static_cast<int>(wake_bytes_ / 2 / std::max<int64_t>(frame_bytes_, 1))
            : std::min(restart_stretch_ * 2, 1 << 24);
    // Below the bound the log is not let outgrow it: tries resume at the hard mark and go on at
    // every commit from there. Writers of other processes holding the log for a moment make a
    // try fail now and then; a stretch that skipped past the bound would let many such writers
    // take the log well beyond it. Past the bound a reader truly keeps the log, and tries are
    // spaced out.
    const int64_t frame_bytes = std::max<int64_t>(frame_bytes_, 1);
    const int hard_frames = static_cast<int>(hard_mark(bound_bytes_) / frame_bytes);
    const int bound_frames = static_cast<int>(bound_bytes_ / frame_bytes);
    const int at = std::max(frames, log_frames);
    int next = at + restart_stretch_;
    if (at < hard_frames) {
      next = std::min(next, hard_frames);
    } else if (at < bound_frames) {
      next = at + 1;
    }
    restart_after_ = next;
  }
}

void Checkpointer::wake() {
  {
    std::lock_guard lock(sync_->mu);
    if (stopping_ || thread_failed_) return;
    pending_ = true;
    if (!sync_->thread.joinable()) {
      try {
        sync_->thread = util::start_thread([this] {
          pthread_setname_np(pthread_self(), "tw-checkpoint");
          // Its work is background work, at the same share of the CPU as any other thread, but
          // its wakeups do not preempt a thread at work: a recall on the core it wakes on is not
          // cut short for a copy that can wait a moment.
          sched_param param{};
          param.sched_priority = 0;
          (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
          loop();
        });
      } catch (const std::system_error&) {
        thread_failed_ = true;
        return;
      }
    }
  }
  // Commits may wait on the same condition; all are woken so that the thread surely is.
  sync_->cv.notify_all();
}

namespace {

// SQLite syncs the database after a checkpoint only when it caught up with the whole log, which a
// busy writer never lets happen; the pages copied meanwhile would all wait for the checkpoint
// that lets the log start over, and writers wait while it runs. So they are sent to storage here
// already: their writing is started without waiting for it (that restart's own sync still makes
// them durable before the log starts over), and only where that cannot be done they are synced.
// Through SQLite's own file handle: a second descriptor on the file would drop the process's
// locks on it when closed.
void write_back_database(Connection& conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      !file || !file->pMethods) {
    return;
  }
  if (file->pMethods->xFileControl(file, kStartWritebackFileControl, nullptr) == SQLITE_OK) return;
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// The thread waits this long for the write lock or for readers before it tries again later; it
// must never hold up writers for long while it waits for a reader.
constexpr int kThreadBusyTimeoutMs = 50;
// While a fork is under way the thread looks this often whether it is asked to stop.
constexpr int kForkPollMs = 10;

}  // namespace

void Checkpointer::loop() {
  std::unique_ptr<Connection>& conn = sync_->conn;
  std::unique_lock lock(sync_->mu);
  // Milliseconds until the log left behind is emptied; 0 when nothing is left behind.
  int idle_ms = 0;
  for (;;) {
    // A commit restarting the log goes first; a wake stays pending until it is done.
    const auto ready = [this] { return stopping_ || (pending_ && restarting_ == 0); };
    bool woken = true;
    if (idle_ms == 0) {
      sync_->cv.wait(lock, ready);
    } else {
      woken = sync_->cv.wait_for(lock, std::chrono::milliseconds(idle_ms), ready);
      if (!woken && restarting_ > 0) continue;
      // Commits too small to wake the thread count too: a log below the restart mark is left
      // alone while any came within the wait. Cutting it back would make every connection of the
      // file drop its memory map and the next commit sync a new log header, in the middle of a
      // process's work. (Past the mark, or while a reader keeps the log, these waits are how the
      // thread finds the log free again: commits there do not wake it.)
      if (!woken && !reader_seen_ &&
          int64_t{log_frames_} * frame_bytes_ < restart_mark(bound_bytes_) &&
          clock::monotonic_ns() - last_commit_ns_ < int64_t{idle_ms} * 1'000'000) {
        continue;
      }
    }
    if (stopping_) break;
    // Inside the fork gate before the work is claimed: a commit that waits for this checkpoint
    // is inside already, and a fork under way waits for that commit.
    std::optional<StoreCall> call = StoreCall::try_enter();
    if (!call) {
      // Writers held back for this thread go on meanwhile (see before_write): the fork waits
      // for them.
      fork_waits_ = true;
      lock.unlock();
      sync_->cv.notify_all();
      (void)wait_for_fork(kForkPollMs);
      lock.lock();
      fork_waits_ = false;
      continue;
    }
    pending_ = false;
    checkpointing_ = true;
    const int64_t log_bytes = int64_t{log_frames_} * frame_bytes_;
    const int64_t uncopied = int64_t{log_frames_ - copied_to_} * frame_bytes_;
    // A restart holds every writer back while it copies what is left and syncs, so past the
    // restart mark the thread restarts once the last copy left very little; a commit past the
    // hard mark asks it to restart at once. Writes of this process wait at their beginning
    // until it has.
    // After a restart failed, one copy first tells a reader that keeps the log (see below) from
    // writers that held it for a moment; writers go on meanwhile. While a reader keeps the log,
    // the thread only copies what it may.
    const bool probe = probe_ && conn;
    probe_ = false;
    const bool hard = hard_wanted_ && conn && !probe && !reader_seen_;
    const bool restart =
        hard || (woken && conn && !probe && !reader_seen_ &&
                 log_bytes >= restart_mark(bound_bytes_) && log_frames_ >= restart_after_ &&
                 uncopied <= wake_bytes_ / 4);
    const int frames = log_frames_;
    const bool cut = cut_log_;
    restart_wanted_ = restart;
    if (hard_wanted_ && !restart) {
      // Not at all: no connection to restart with, a probe first, or a reader keeping the log.
      sync_->cv.notify_all();
    }
    hard_wanted_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = open_();
      if (opened.ok()) {
        conn = std::move(*opened);
        set_busy_wait(conn->handle(), kThreadBusyTimeoutMs);
        std::lock_guard relock(sync_->mu);
        thread_ready_ = true;
      } else {
        failures_.note_open_failure(opened.error());
      }
    }
    // A failure (a busy log, no connection, a full disk) leaves the pages to the next wake, the
    // next idle moment or a later commit.
    int next_idle_ms = kCheckpointIdleMs;
    int log_frames = -1;
    int copied = -1;
    int restart_rc = SQLITE_BUSY;
    if (conn) {
      if (restart) {
        restart_rc =
            restart_log(conn->handle(), nullptr, kThreadBusyTimeoutMs, hard, cut, log_frames);
        failures_.note(conn->handle(), restart_rc, true);
      } else if (woken) {
        const int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr,
                                                 SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
        failures_.note(conn->handle(), rc, copied >= log_frames);
        if (rc == SQLITE_OK) {
          write_back_database(*conn);
        } else {
          copied = -1;
        }
      } else {
        // No commit for a while: copy the rest and cut the log back to nothing, which also gives
        // its space back to a full disk.
        const int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr,
                                                 SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
        failures_.note(conn->handle(), rc, copied >= log_frames);
        if (rc == SQLITE_OK && log_frames == 0) {
          next_idle_ms = 0;
        } else {
          next_idle_ms = std::min(idle_ms * 2, kCheckpointRetryMaxMs);
        }
      }
    }
    lock.lock();
    checkpointing_ = false;
    ++runs_;
    idle_ms = next_idle_ms;
    emptying_due_ = idle_ms != 0;
    bool progressed = false;
    if (restart) {
      restart_wanted_ = false;
      if (restart_rc == SQLITE_OK) {
        ++restarts_;
        reader_seen_ = false;
        starts_over_ = true;
      } else if (log_frames >= 0) {
        ++failed_restarts_;
        probe_ = true;
        pending_ = true;
      }
      note_restart(restart_rc, frames, log_frames);
      // A checkpoint of another process held the log throughout this try: it is copying the log
      // and will be done shortly (on a slow disk, its syncs take longer than a try waits). Until
      // then this thread tries again, and the writes of this process stay held back as they were,
      // rather than each adding another commit to a log already past its hard mark. Up to the
      // longest a write waits at the gate.
      const int64_t now = clock::monotonic_ns();
      if (hard && restart_rc == SQLITE_BUSY && log_frames < 0) {
        if (hard_retry_since_ns_ == 0) hard_retry_since_ns_ = now;
        if (now - hard_retry_since_ns_ < int64_t{kGateWaitMs} * 1'000'000) {
          hard_wanted_ = true;
          pending_ = true;
        } else {
          hard_retry_since_ns_ = 0;  // the next commit past the hard mark asks anew
        }
      } else {
        hard_retry_since_ns_ = 0;
      }
    } else if (copied >= 0) {
      progressed = copied > copied_to_;
      copied_to_ = copied;
      // A copy stops short of the log's end where a reader still uses what follows. Copies that
      // keep stopping at one place for a while find a reader that keeps the log (writers hold a
      // place only for a moment): no restart is asked for or tried until a copy gets past it.
      const int64_t now = clock::monotonic_ns();
      if (copied >= log_frames) {
        pinned_at_ = -1;
        reader_seen_ = false;
      } else if (copied != pinned_at_) {
        pinned_at_ = copied;
        pinned_since_ns_ = now;
        reader_seen_ = false;
      } else if (now - pinned_since_ns_ >= int64_t{kReaderKeepsLogMs} * 1'000'000) {
        reader_seen_ = true;
      }
    }
    // Near the restart mark the thread goes on while commits came meanwhile; a copy that made
    // no headway waits for the next commit instead.
    if (progressed && log_frames_ > copied_to_ &&
        int64_t{log_frames_} * frame_bytes_ >= restart_mark(bound_bytes_) - 2 * wake_bytes_) {
      pending_ = true;
    }
    sync_->cv.notify_all();
  }
  thread_ready_ = false;
  restart_wanted_ = false;
  hard_wanted_ = false;
  lock.unlock();
  sync_->cv.notify_all();
  // The connection is closed by the owner once it has joined the thread: a close waits at the
  // fork gate, which the owner may hold while it joins.
}

}  // namespace tarnwick::store

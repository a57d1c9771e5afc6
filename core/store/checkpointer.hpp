// Folds a file store's write-ahead log back into the database on a thread of its own, so that a
// commit does not pay for the page copies and the two syncs of a checkpoint. One per file pool.
// Its commit hook runs on whichever thread commits; checkpoints run on the checkpointer's thread.
//
// The log is kept within a bound while writers go on, and a log left behind by writes that
// failed (a full disk, say) is emptied once they stop, so that writing resumes as soon as there is
// room again. A checkpointer inherited by a child process is never used or joined there.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/store/checkpoint_failures.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Log sizes in bytes. Every kCheckpointWakeBytes of new log wake the thread, which copies what it
// finds and starts writing the copied pages out; from a little before nine sixteenths of
// kLogBoundBytes on it keeps up with the writers. Past that mark, once a copy left little behind,
// the thread lets the log start over: holding writers back (writes of this process wait at their
// beginning), it copies the rest and waits briefly for readers to leave the log (and, once writers
// of other processes were seen to keep the log going past such a restart, cuts it back to nothing
// itself); a log that writers never leave idle long enough cannot start over from its beginning
// otherwise. A commit past eleven sixteenths asks the thread to do so at once (for a thread that
// fell behind, or other processes' writers that keep the log growing) and returns. Writes of this
// process go on while the thread finishes a copy it has under way, wait while it restarts, and wait
// from three quarters of the bound on until it has (from the request on, once writers of other
// processes were seen keeping the log). Without a working thread the committing connection does it
// itself.
// While a reader keeps the log no restart can succeed: writers then go on, and the log outgrows the
// bound until a copy catches up with it again.
inline constexpr int64_t kLogBoundBytes = int64_t{8} << 20;
inline constexpr int64_t kCheckpointWakeBytes = int64_t{1} << 20;
// A log still holding frames after the last commit is emptied and truncated once no commit
// came for this long; while that fails it is retried at growing intervals up to the second.
inline constexpr int kCheckpointIdleMs = 100;
inline constexpr int kCheckpointRetryMaxMs = 400;

class Checkpointer final : public WriteGate {
 public:
  using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

  // `open` gives the thread its own connection (one without this hook), opened when first needed.
  explicit Checkpointer(Opener open, int64_t wake_bytes = kCheckpointWakeBytes,
                        int64_t bound_bytes = kLogBoundBytes);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Waits for a checkpoint under way, then stops the thread and closes its connection. In a child
  // process it leaves everything of the parent's thread alone.
  ~Checkpointer();

  // Replaces the connection's automatic checkpoint with this checkpointer's hook and makes it the
  // connection's write gate; the connection keeps the checkpointer alive while it is open.
  static void attach(const std::shared_ptr<Checkpointer>& self, Connection& conn);

  // Holds a write of this process back while the thread lets the log start over, or while a
  // restart is due and the log is near its bound.
  void before_write() override;
  bool holding() override;
  bool log_starts_over() override;

  // Checkpoints the thread has run so far, how many of them let the log start over, and how many
  // restarts it tried in vain.
  uint64_t runs() const;
  uint64_t restarts() const;
  uint64_t failed_restarts() const;
  // Whether the thread has nothing left to do: no checkpoint under way or asked for, and no log
  // left behind that it would empty once commits stop. Benchmarks wait for it between calls.
  bool idle() const;

 private:
  // What the thread shares with its owner. Kept apart so that a child process can leave it
  // untouched: the parent's thread may have held the lock or waited on it at the fork.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;  // started by the first wake; guarded by mu
    // The thread's own connection, used by the thread alone and closed by the owner once the
    // thread has ended. Held here rather than on the thread's stack, so that a child process
    // still reaches it.
    std::unique_ptr<Connection> conn;
  };

  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  int after_commit(sqlite3* db, const char* schema, int frames);
  // Records the outcome of a restart of the log tried at `frames`; sync_->mu held.
  void note_restart(int rc, int frames, int log_frames);
  bool owned_here() const;
  // Whether a write of this process beginning now is held back; sync_->mu held.
  bool holds_writers() const;
  void wake();
  void loop();

  Opener open_;
  CheckpointFailures failures_;  // warns of checkpoints that fail, from any thread
  const int64_t wake_bytes_;
  const int64_t bound_bytes_;
  const pid_t owner_pid_;
  Sync* sync_;
  int64_t frame_bytes_ = 4096 + 24;  // guarded by sync_->mu; one log frame of this file
  bool pending_ = false;             // guarded by sync_->mu
  bool stopping_ = false;            // guarded by sync_->mu
  bool thread_failed_ = false;       // guarded by sync_->mu; every checkpoint then runs inline
  bool checkpointing_ = false;       // guarded by sync_->mu; the thread is in a checkpoint
  int restarting_ = 0;               // guarded by sync_->mu; commits restarting the log
  bool restart_wanted_ = false;      // guarded by sync_->mu; the thread is restarting the log
  bool thread_ready_ = false;        // guarded by sync_->mu; the thread has its connection
  bool fork_waits_ = false;  // guarded by sync_->mu; the thread waits for a fork to be over
  bool hard_wanted_ = false;         // guarded by sync_->mu; a commit past the hard mark asked
  bool reader_seen_ = false;  // guarded by sync_->mu; a reader keeps the log (see loop)
  bool probe_ = false;        // guarded by sync_->mu; a restart failed: copy once before another
  int pinned_at_ = -1;          // guarded by sync_->mu; where the last copy stopped short
  int64_t pinned_since_ns_ = 0;  // guarded by sync_->mu; since when copies stop there
  bool cut_log_ = false;             // guarded by sync_->mu; restarts cut the log back themselves
  int restarted_at_ = 0;             // guarded by sync_->mu; log frames at the last restart
  bool starts_over_ = false;  // guarded by sync_->mu; the thread restarted the log, no commit since
  uint64_t runs_ = 0;                // guarded by sync_->mu
  uint64_t restarts_ = 0;            // guarded by sync_->mu
  uint64_t failed_restarts_ = 0;     // guarded by sync_->mu
  bool emptying_due_ = false;        // guarded by sync_->mu; the thread waits to empty the log
  int woken_at_ = 0;                 // guarded by sync_->mu; log frames at the last wake
  int copied_to_ = 0;                // guarded by sync_->mu; log frames the thread last copied
  int log_frames_ = 0;               // guarded by sync_->mu; log frames at the last commit
  int64_t last_commit_ns_ = 0;       // guarded by sync_->mu; monotonic time of the last commit
  int restart_after_ = 0;    // guarded by sync_->mu; log frames before which no restart is tried
  int restart_stretch_ = 0;  // guarded by sync_->mu; frames between restarts that wait in vain
  // guarded by sync_->mu; since when restarts asked for find another process's checkpoint running
  int64_t hard_retry_since_ns_ = 0;
};

// Keeps `object` reachable and never frees it: for what a child process inherited from its
// parent and may neither use nor release (connections, a thread's handle).
void keep_inherited(void* object);

}  // namespace tarnwick::store

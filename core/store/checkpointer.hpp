// Folds a file store's write-ahead log back into the database on a thread of its own, so that a
// commit does not pay for the page copies and the two syncs of a checkpoint. One per file pool.
// Its commit hook runs on whichever thread commits; checkpoints run on the checkpointer's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Log sizes in pages. Every kCheckpointWakeFrames new pages wake the thread. Past
// kCheckpointInlineFrames the committing connection checkpoints as well: a log that writers never
// leave idle long enough cannot start over from its beginning otherwise, and the little the
// thread has not yet copied is then folded in at once.
inline constexpr int kCheckpointWakeFrames = 2000;
inline constexpr int kCheckpointInlineFrames = 16000;

class Checkpointer {
 public:
  using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

  // `open` gives the thread its own connection (one without this hook), opened when first needed.
  explicit Checkpointer(Opener open, int wake_frames = kCheckpointWakeFrames,
                        int inline_frames = kCheckpointInlineFrames)
      : open_(std::move(open)), wake_frames_(wake_frames), inline_frames_(inline_frames) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Waits for a checkpoint under way, then stops the thread and closes its connection.
  ~Checkpointer();

  // Replaces the connection's automatic checkpoint with this checkpointer's hook; the connection
  // keeps the checkpointer alive for as long as it is open.
  static void attach(const std::shared_ptr<Checkpointer>& self, Connection& conn);

  // Checkpoints the thread has run so far.
  uint64_t runs() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void wake();
  void loop();

  Opener open_;
  const int wake_frames_;
  const int inline_frames_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;        // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  bool thread_failed_ = false;  // guarded by mu_; every checkpoint then runs inline
  uint64_t runs_ = 0;           // guarded by mu_
  int woken_at_ = 0;            // guarded by mu_; the log size at the last wake
  std::thread thread_;          // started by the first wake; guarded by mu_
};

}  // namespace tarnwick::store

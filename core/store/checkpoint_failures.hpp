// Warnings about checkpoints that fail for another reason than a busy log: a disk that refuses
// writes to the database file, say, while the log takes every commit and grows until a checkpoint
// succeeds. Safe from any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "core/util/result.hpp"

namespace tarnwick::store {

// At most one warning every kCheckpointWarnEveryMs while checkpoints keep failing.
inline constexpr int64_t kCheckpointWarnEveryMs = 60'000;

class CheckpointFailures {
 public:
  // The outcome `rc` of a checkpoint on `db`; `caught_up` when it copied the whole log (only
  // such a success shows that the database file takes writes again). A failure is warned about,
  // with SQLite's error and the file, unless a warning came less than kCheckpointWarnEveryMs
  // ago; the first success after failures is logged once.
  void note(sqlite3* db, int rc, bool caught_up);
  // The checkpointer could not open its connection (`error` names the file).
  void note_open_failure(const Error& error);

 private:
  // `file` empty: the error names it.
  void failed(std::string file, std::string error, int sqlite_code);

  std::mutex mu_;
  uint64_t failures_ = 0;    // guarded by mu_; since the last success
  uint64_t unwarned_ = 0;    // guarded by mu_; failures since the last warning
  int64_t warned_ns_ = 0;    // guarded by mu_; monotonic time of the last warning
};

}  // namespace tarnwick::store

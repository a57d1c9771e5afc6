/*
 * Turns checkpoint outcomes into rate-limited warnings. `note` ignores busy or locked logs, passes
 * other failures to `failed`, and on a caught-up success clears the counters, logging recovery
 * once if failures came before. `failed` counts under the mutex and warns at most once per
 * kCheckpointWarnEveryMs, reporting the failures since the last warning.
 */
#include "core/store/checkpoint_failures.hpp"

#include <utility>

#include "core/store/sqlite.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace tarnwick::store {

namespace {

constexpr std::string_view kTarget = "tarnwick::store";

std::string file_of(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name != nullptr ? name : "";
}

}  // namespace

void CheckpointFailures::note(sqlite3* db, int rc, bool caught_up) {
  // Masking to the primary code makes extended codes such as SQLITE_BUSY_SNAPSHOT count as busy
  // too.
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return;
  if (rc != SQLITE_OK) {
    failed(file_of(db), name_full_disk(db, db_error(db, rc)).message(), rc);
    return;
  }
  // A success that copied only part of the log leaves the failure counters as they are.
  if (!caught_up) return;
  uint64_t failures = 0;
  {
    std::lock_guard lock(mu_);
    failures = std::exchange(failures_, 0);
    unwarned_ = 0;
    warned_ns_ = 0;
  }
  if (failures > 0) {
    log::warn(kTarget, "checkpoints of the write-ahead log succeed again",
              {{"file", file_of(db)}, {"failures", failures}});
  }
}

void CheckpointFailures::note_open_failure(const Error& error) {
  failed("", error.to_string(), 0);
}

void CheckpointFailures::failed(std::string file, std::string error, int sqlite_code) {
  uint64_t unwarned = 0;
  {
    std::lock_guard lock(mu_);
    ++failures_;
    ++unwarned_;
    const int64_t now = clock::monotonic_ns();
    // warned_ns_ of 0 means no warning yet, so the first failure always warns; one 30 s after a
    // warning is only counted.
    if (warned_ns_ != 0 && now - warned_ns_ < kCheckpointWarnEveryMs * 1'000'000) return;
    warned_ns_ = now;
    unwarned = std::exchange(unwarned_, 0);
  }
  if (file.empty()) {
    log::warn(kTarget, "checkpoint failed; the write-ahead log grows until one succeeds",
              {{"error", error}, {"failures", unwarned}});
    return;
  }
  log::warn(kTarget, "checkpoint failed; the write-ahead log grows until one succeeds",
            {{"file", file},
             {"error", error},
             {"sqlite_code", sqlite_code},
             {"failures", unwarned}});
}

}  // namespace tarnwick::store

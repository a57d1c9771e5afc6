#include "core/store/checkpointer.hpp"

#include <pthread.h>

#include <system_error>

namespace tarnwick::store {

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::attach(const std::shared_ptr<Checkpointer>& self, Connection& conn) {
  sqlite3_wal_hook(conn.handle(), &on_commit, self.get());
  conn.keep_alive(self);
}

uint64_t Checkpointer::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  bool wake = false;
  bool inline_only = false;
  {
    std::lock_guard lock(checkpointer->mu_);
    inline_only = checkpointer->thread_failed_;
    // The log only grows until it starts over, so the thread is woken once per stretch of new
    // pages rather than on every commit past the mark.
    if (frames < checkpointer->woken_at_) checkpointer->woken_at_ = 0;
    if (frames - checkpointer->woken_at_ >= checkpointer->wake_frames_) {
      checkpointer->woken_at_ = frames;
      wake = !inline_only;
    }
  }
  if (wake) checkpointer->wake();
  if (frames >= checkpointer->inline_frames_ ||
      (inline_only && frames >= checkpointer->wake_frames_)) {
    // As SQLite's own automatic checkpoint does: passive, its outcome ignored (a log that is busy
    // now is folded in later).
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void Checkpointer::wake() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || thread_failed_) return;
    pending_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] {
          pthread_setname_np(pthread_self(), "tw-checkpoint");
          loop();
        });
      } catch (const std::system_error&) {
        thread_failed_ = true;
        return;
      }
    }
  }
  cv_.notify_one();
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

}  // namespace

void Checkpointer::loop() {
  std::unique_ptr<Connection> conn;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) break;
    pending_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = open_();
      if (opened.ok()) conn = std::move(*opened);
    }
    // A failure (a busy log, no connection) leaves the pages to the next wake or to the inline
    // checkpoint of a later commit.
    if (conn) {
      (void)sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
      sync_database(*conn);
    }
    lock.lock();
    ++runs_;
  }
  lock.unlock();
  conn.reset();
}

}  // namespace tarnwick::store

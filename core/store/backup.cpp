#include "core/store/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace tarnwick::store {
namespace {

namespace fs = std::filesystem;

Status sync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error(ErrorCode::kIo, std::strerror(errno));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Error(ErrorCode::kIo, std::strerror(saved));
  return ok_status();
}

}  // namespace

Status backup_to(const CausalStore& store, const fs::path& dest) {
  static std::atomic<uint64_t> counter{0};
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  const fs::path temp = dir / fmt::format(".{}.backup-{}-{}", dest.filename().string(),
                                          ::getpid(), counter++);
  auto remove_temp = [&] {
    std::error_code ec;
    fs::remove(temp, ec);
    fs::remove(fs::path(temp.string() + "-journal"), ec);
  };
  {
    TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
    // The copy is written through SQLite's default file layer in rollback-journal mode, so it
    // is complete once closed.
    auto opened = Db::open(temp.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXCLUSIVE);
    if (!opened.ok()) {
      remove_temp();
      return std::move(opened).error();
    }
    Db copy = std::move(opened).value();
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", conn->handle(), "main");
    if (backup == nullptr) {
      Error e = db_error(copy.get(), sqlite3_errcode(copy.get()));
      copy = Db();
      remove_temp();
      return e;
    }
    int rc = SQLITE_OK;
    // A busy copy is retried for about the connection's busy timeout.
    for (int attempt = 0; attempt < kBusyTimeoutMs / 10; ++attempt) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      if (rc != SQLITE_OK) sqlite3_sleep(10);
    }
    const int finish_rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finish_rc != SQLITE_OK) {
      Error e = db_error(copy.get(), rc != SQLITE_DONE ? rc : finish_rc);
      copy = Db();
      remove_temp();
      return e;
    }
    // A copy of a WAL store is marked WAL in its header; it needs no log file to be read.
  }
  Status synced = sync_path(temp, O_RDONLY);
  if (synced.ok() && ::rename(temp.c_str(), dest.c_str()) != 0) {
    synced = Error(ErrorCode::kIo, std::strerror(errno));
  }
  if (!synced.ok()) {
    remove_temp();
    return synced;
  }
  return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace tarnwick::store

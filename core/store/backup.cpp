#include "core/store/backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/store/busy.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/clock.hpp"
#include "core/util/interrupts_held.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/test_point.hpp"

namespace tarnwick::store {
namespace {

namespace fs = std::filesystem;

Status io_error(const std::string& what, const fs::path& p, int err) {
  return Error(ErrorCode::kIo, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Errors name `shown`.
Status fsync_path(const fs::path& p, bool directory, const fs::path& shown) {
  const int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return io_error("cannot open", shown, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return io_error("cannot sync", shown, err);
  return ok_status();
}

Result<Db> open_db(const fs::path& p, int flags) {
  TW_ASSIGN_OR_RETURN(Db db, Db::open(absolute_file_name(p), flags | SQLITE_OPEN_NOMUTEX));
  const int rc = set_busy_wait(db.get(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return db_error(db.get(), rc);
  return db;
}

// Copies every page of `src`'s main database into `dest`'s. A lock held by another connection
// is waited out for up to the busy timeout.
Status copy_pages(sqlite3* src, sqlite3* dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", src, "main");
  if (!backup) return db_error(dest, sqlite3_errcode(dest));
  const int64_t deadline = clock::monotonic_ns() + int64_t{kBusyTimeoutMs} * 1'000'000;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE || rc == SQLITE_OK) {
      if (rc == SQLITE_DONE) break;
      continue;
    }
    const int primary = rc & 0xff;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && clock::monotonic_ns() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    break;
  }
  const int finish = sqlite3_backup_finish(backup);
  // The failure of either side is left on `dest`, a full disk told as such.
  if (rc != SQLITE_DONE) return name_full_disk(dest, db_error(dest, rc));
  if (finish != SQLITE_OK) return name_full_disk(dest, db_error(dest, finish));
  return ok_status();
}

Result<int64_t> pragma_int(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_uncached(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return int64_t{0};
  return stmt.get_int64(0);
}

Result<std::string> pragma_text(Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_uncached(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::string();
  return stmt.get_text(0);
}

// The permission bits a copy of `src` is created with: those of its file, so that a private
// store never gets a copy others may read. A store with no file keeps the usual 0644.
mode_t copy_mode(sqlite3* src) {
  const char* name = sqlite3_db_filename(src, "main");
  struct stat st {};
  if (name == nullptr || *name == '\0' || ::stat(name, &st) != 0) return 0644;
  return st.st_mode & 0666;
}

// A new empty file beside `dest`, which SQLite opens as an empty database. An error carries the
// system's text alone: the temp name means nothing to the user.
// The creation mask may leave the file narrower than asked; it is never made wider.
Result<util::TempDatabase> temp_beside(const fs::path& dest, mode_t mode) {
  Result<util::TempDatabase> created =
      util::create_temp_database(dest.parent_path(), dest.filename().string(), mode);
  if (!created.ok()) return Error(created.error().code(), created.error().chain().back());
  return created;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::path journal = p;
  journal += "-journal";
  fs::remove(journal, ec);
}

// Backs `src` up into `temp`, a fresh file beside `dest`, and renames it into place. With
// `registered`, a copy placed under a new name is registered there for removal on a signal in
// the same moment as it leaves its temp name, so no signal finds it unregistered; should the
// folder then fail to sync, the copy goes again.
Status fill_and_place(sqlite3* src, util::TempDatabase temp, const fs::path& dest,
                      Placement placement, util::RemoveOnInterrupt* registered = nullptr) {
  const fs::path& tmp = temp.path;
  bool placed_new = false;
  Status done = [&]() -> Status {
    {
      TW_ASSIGN_OR_RETURN(Db out, open_db(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
      TW_TRY(copy_pages(src, out.get()));
    }  // closed: the copy is committed to the file
    TW_TRY(fsync_path(tmp, false, dest));
    if (placement == Placement::kNew) {
      Status placed;
      {
        const util::InterruptsHeld held;  // until the copy is registered under its new name
        placed = util::rename_no_replace(tmp, dest);
        if (placed.ok()) util::test_point("backup placed");
        if (placed.ok() && registered != nullptr) {
          *registered = util::RemoveOnInterrupt(dest, util::Leftover::kDatabase);
          placed_new = true;
        }
        if (placed.ok()) temp.on_signal.release();
      }
      if (!placed.ok()) {
        return Error(placed.error().code(), fmt::format("cannot rename onto {}: {}", dest.string(),
                                                        placed.error().message()));
      }
    } else {
      std::error_code ec;
      fs::rename(tmp, dest, ec);
      if (ec) return io_error("cannot rename onto", dest, ec.value());
      temp.on_signal.release();  // the name is the copy's now
    }
    std::error_code ec;
    const fs::path dir = fs::absolute(dest, ec).parent_path();
    if (ec) return io_error("cannot find the folder of", dest, ec.value());
    return fsync_path(dir, true, dir);
  }();
  if (!done.ok()) {
    remove_quietly(tmp);
    if (placed_new) {
      util::remove_database_files(dest);
      registered->release();
    }
  }
  return done;
}

Status backup_into_new_file(sqlite3* src, const fs::path& dest, Placement placement,
                            util::RemoveOnInterrupt* registered = nullptr) {
  Result<util::TempDatabase> tmp = temp_beside(dest, copy_mode(src));
  if (!tmp.ok()) return std::move(tmp).error().wrap(fmt::format("cannot create {}", dest.string()));
  return fill_and_place(src, std::move(tmp).value(), dest, placement, registered);
}

}  // namespace

Status backup_to(const CausalStore& store, const fs::path& dest, Placement placement) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  return backup_into_new_file(conn->handle(), dest, placement);
}

Result<util::RemoveOnInterrupt> backup_to_new_registered(const CausalStore& store,
                                                         const fs::path& dest) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  util::RemoveOnInterrupt registered;
  TW_TRY(backup_into_new_file(conn->handle(), dest, Placement::kNew, &registered));
  return registered;
}

Status backup_file_to(const fs::path& source, const fs::path& dest, Placement placement) {
  // Read-write, as a connection that can only read cannot lock the file to fold the log in and
  // remove it, and those of a store in WAL mode would stay beside it after a failure.
  TW_ASSIGN_OR_RETURN(Db in, open_db(source, SQLITE_OPEN_READWRITE));
  return backup_into_new_file(in.get(), dest, placement);
}

// A store restored where none is yet: built whole beside the name and renamed onto it, so the
// name never holds a part copy and the new file is no wider than the source.
Status create_from(sqlite3* src, const fs::path& source, const fs::path& target) {
  const std::string context =
      fmt::format("cannot create {} from {}", target.string(), source.string());
  // A log or journal left under the name would be read into the new store as its own.
  for (const char* suffix : {"-wal", "-journal"}) {
    fs::path left = target;
    left += suffix;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(left, ec))) {
      return Error(ErrorCode::kAlreadyExists,
                   fmt::format("cannot create {} from {}: {} lies beside it; move it away first",
                               target.string(), source.string(), left.string()));
    }
  }
  Result<util::TempDatabase> tmp = temp_beside(target, copy_mode(src));
  if (!tmp.ok()) return std::move(tmp).error().wrap(context);
  Status made = fill_and_place(src, std::move(tmp).value(), target, Placement::kNew);
  if (made.ok()) return made;
  return std::move(made).error().wrap(context);
}

Status replace_from(const fs::path& source_file, const fs::path& target, const fs::path& shown) {
  TW_ASSIGN_OR_RETURN(Db in, open_db(source_file, SQLITE_OPEN_READONLY));
  const fs::path& source = shown.empty() ? source_file : shown;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return create_from(in.get(), source, target);
  TW_ASSIGN_OR_RETURN(Db out, open_db(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // A database in WAL mode cannot take pages of another size. When nobody else has the target
  // open it leaves WAL mode for the copy and returns to it afterwards; otherwise the copy fails
  // before anything is written.
  Connection in_conn(std::move(in));
  Connection out_conn(std::move(out));
  TW_ASSIGN_OR_RETURN(int64_t source_page, pragma_int(in_conn, "PRAGMA page_size"));
  TW_ASSIGN_OR_RETURN(int64_t target_page, pragma_int(out_conn, "PRAGMA page_size"));
  TW_ASSIGN_OR_RETURN(std::string mode, pragma_text(out_conn, "PRAGMA journal_mode"));
  const bool leave_wal = mode == "wal" && source_page != target_page;
  if (leave_wal) {
    TW_ASSIGN_OR_RETURN(std::string now_mode, pragma_text(out_conn, "PRAGMA journal_mode=DELETE"));
    if (now_mode != "delete") {
      return Error(ErrorCode::kBusy,
                   fmt::format("cannot replace {} with {}: their page sizes differ ({} and {}) "
                               "and the store is in use",
                               target.string(), source.string(), target_page, source_page));
    }
  }
  Status copied = copy_pages(in_conn.handle(), out_conn.handle());
  if (leave_wal) (void)out_conn.exec("PRAGMA journal_mode=WAL");
  if (!copied.ok()) {
    return std::move(copied).error().wrap(
        fmt::format("cannot replace {} with {}", target.string(), source.string()));
  }
  // Fold the new pages into the file itself where no reader holds the log; a busy log is folded
  // later by whoever opens the store next.
  sqlite3_wal_checkpoint_v2(out_conn.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                            nullptr);
  return ok_status();
}

}  // namespace tarnwick::store

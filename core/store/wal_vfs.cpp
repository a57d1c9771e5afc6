#include "core/store/wal_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/fork_gate.hpp"
#include "core/util/log.hpp"
#include "core/util/phase_trace.hpp"

namespace tarnwick::store {

namespace {

// SQLite appends a WAL frame as two writes, its 24-byte header and then the page; a commit of
// forty pages therefore costs eighty system calls, each dirtying kernel pages on its own. Here
// the frames of one commit are gathered while they arrive back to back and written in one go.
//
// What may stay in the buffer: frames a reader cannot yet see. A frame becomes visible only when
// SQLite publishes a commit in the shared index, and that happens after the commit frame is
// written. So the buffer is flushed when the commit frame's header arrives (its database-size
// field is non-zero), its page goes out directly behind it, and any other use of the file (a
// read, a sync, a size query, a truncation, a lock, a file control, closing) flushes first. As a
// last guard the database file's shared-memory calls flush the buffer of their WAL as well.
//
// A write that fails is never forgotten. Calls that can return an error return it; for those
// that cannot (a barrier, an unlock) the code stays on the log file, and while the connection
// holds the write lock every later write and sync of the log fails with it, so the transaction
// cannot commit and is rolled back. Releasing the write lock ends the transaction and clears it.

constexpr size_t kFrameHeaderBytes = 24;
constexpr size_t kFlushAtBytes = size_t{1} << 20;
// The unix VFS writes at most 128 KiB - 1 bytes per call (and reports more as a full disk).
constexpr size_t kMaxWriteBytes = 124 * 1024;

// The offset of the write lock among the shared-memory locks of a WAL database.
constexpr int kWriteLockOffset = 0;

struct ShimFile {
  sqlite3_file base;  // must stay first: SQLite sees this struct as a sqlite3_file
  sqlite3_file* real = nullptr;
  bool is_wal = false;
  bool is_main = false;
  bool write_locked = false;   // main database file: its connection holds the write lock
  int sticky_rc = SQLITE_OK;   // WAL file: the failed write or sync every later one repeats
  const char* name = nullptr;  // the pager's own file name; identifies its WAL
  int fd = -1;                 // main database file: the platform layer's descriptor, if known
  ShimFile* wal = nullptr;     // main database file: its open WAL, if any
  ShimFile* main = nullptr;    // WAL file: the main database file it belongs to
  std::vector<unsigned char> buf;
  sqlite3_int64 buf_start = 0;
  sqlite3_int64 commit_page_at = -1;  // where the page of a commit frame just announced goes
};

// Main database files by the name pointer SQLite passed to xOpen; a WAL opened later finds its
// database through sqlite3_filename_database(), which returns that same pointer.
// Held across fork() (after the fork gate closed), so that a child never inherits it locked.
std::mutex g_files_mu;
std::unordered_map<const char*, ShimFile*>& main_files() {
  static auto* files = new std::unordered_map<const char*, ShimFile*>();
  return *files;
}

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_vfs* root_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The descriptor of an open file of the platform's layer, which keeps it right behind its
// methods, its VFS and its lock record. Trusted only when it is open on the very file that `name`
// names; -1 otherwise. (Writeback is per file, so even a descriptor of another connection on
// the same file would do.)
int descriptor_of(sqlite3_file* real, const char* name) {
  struct PlatformFile {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int fd;
  };
  const int fd = reinterpret_cast<const PlatformFile*>(real)->fd;
  struct stat by_fd {};
  struct stat by_name {};
  if (fd < 0 || ::fstat(fd, &by_fd) != 0 || ::stat(name, &by_name) != 0) return -1;
  if (by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino) return -1;
  return fd;
}

bool holds_write_lock(const ShimFile* wal) { return wal->main && wal->main->write_locked; }

// Records a failed write, sync or truncation of a log file; gathered frames that could not be
// written are lost whoever holds the lock, so their failure always sticks.
int failed(ShimFile* wal, int rc, bool frames_lost) {
  if (rc != SQLITE_OK && wal->is_wal && wal->sticky_rc == SQLITE_OK &&
      (frames_lost || holds_write_lock(wal))) {
    wal->sticky_rc = rc;
  }
  return rc;
}

int flush(ShimFile* f) {
  if (f->buf.empty()) return SQLITE_OK;
  const phase_trace::Scope writing(phase_trace::kLogWrite);
  int rc = SQLITE_OK;
  for (size_t at = 0; at < f->buf.size() && rc == SQLITE_OK; at += kMaxWriteBytes) {
    const size_t n = std::min(kMaxWriteBytes, f->buf.size() - at);
    rc = f->real->pMethods->xWrite(f->real, f->buf.data() + at, static_cast<int>(n),
                                   f->buf_start + static_cast<sqlite3_int64>(at));
  }
  const bool lost = rc != SQLITE_OK && !f->buf.empty();
  f->buf.clear();
  return failed(f, rc, lost);
}

int x_close(sqlite3_file* file) {
  ShimFile* f = shim(file);
  int flushed = flush(f);
  {
    std::lock_guard lock(g_files_mu);
    if (f->is_main) {
      auto it = main_files().find(f->name);
      if (it != main_files().end() && it->second == f) main_files().erase(it);
      if (f->wal) f->wal->main = nullptr;
    }
    if (f->main) f->main->wal = nullptr;
  }
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~ShimFile();
  return flushed != SQLITE_OK ? flushed : rc;
}

int x_read(sqlite3_file* file, void* out, int n, sqlite3_int64 off) {
  ShimFile* f = shim(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int x_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 off) {
  ShimFile* f = shim(file);
  if (!f->is_wal) return f->real->pMethods->xWrite(f->real, data, n, off);
  if (f->sticky_rc != SQLITE_OK) return f->sticky_rc;
  if (!f->buf.empty() && off != f->buf_start + static_cast<sqlite3_int64>(f->buf.size())) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool commit_page = off == f->commit_page_at;
  f->commit_page_at = -1;
  if (commit_page) {
    // The last page of a commit: out now, together with anything still gathered before it.
    if (f->buf.empty()) {
      return failed(f, f->real->pMethods->xWrite(f->real, data, n, off), false);
    }
  }
  const bool commit_header =
      n == static_cast<int>(kFrameHeaderBytes) && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  if (f->buf.empty()) f->buf_start = off;
  f->buf.insert(f->buf.end(), bytes, bytes + n);
  if (commit_header) {
    f->commit_page_at = off + static_cast<sqlite3_int64>(kFrameHeaderBytes);
    return flush(f);
  }
  if (commit_page || f->buf.size() >= kFlushAtBytes) return flush(f);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  ShimFile* f = shim(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return failed(f, f->real->pMethods->xTruncate(f->real, size), false);
}

int x_sync(sqlite3_file* file, int flags) {
  ShimFile* f = shim(file);
  if (f->sticky_rc != SQLITE_OK) return f->sticky_rc;
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  const phase_trace::Scope syncing(phase_trace::kSync);
  return failed(f, f->real->pMethods->xSync(f->real, flags), false);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  ShimFile* f = shim(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
  ShimFile* f = shim(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xLock(f->real, level);
}

int x_unlock(sqlite3_file* file, int level) {
  ShimFile* f = shim(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xUnlock(f->real, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  ShimFile* f = shim(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  ShimFile* f = shim(file);
  if (op == kStartWritebackFileControl) {
    if (f->fd < 0) return SQLITE_NOTFOUND;
    return ::sync_file_range(f->fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? SQLITE_OK
                                                                         : SQLITE_IOERR_FSYNC;
  }
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
  ShimFile* f = shim(file);
  return f->real->pMethods->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* file) {
  ShimFile* f = shim(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// The last guard: nothing of a WAL stays gathered once the shared index is touched. A failure
// is returned where the caller can report it and stays on the log file either way.
int flush_wal_of(ShimFile* f) {
  if (!f->wal || f->wal->buf.empty()) return SQLITE_OK;
  const int rc = flush(f->wal);
  if (rc != SQLITE_OK) {
    log::error("tarnwick::store", "writing the write-ahead log failed", {{"sqlite_code", rc}});
  }
  return rc;
}

int x_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  ShimFile* f = shim(file);
  if (int rc = flush_wal_of(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xShmMap(f->real, page, page_size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  ShimFile* f = shim(file);
  const bool acquire = (flags & SQLITE_SHM_LOCK) != 0;
  const int flushed = flush_wal_of(f);
  if (acquire && flushed != SQLITE_OK) return flushed;
  const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  const bool write_lock = offset <= kWriteLockOffset && kWriteLockOffset < offset + n &&
                          (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if (write_lock && acquire && rc == SQLITE_OK) {
    f->write_locked = true;
  } else if (write_lock && !acquire) {
    // The transaction is over (committed, or rolled back after a failure): the log is sound.
    f->write_locked = false;
    if (f->wal) f->wal->sticky_rc = SQLITE_OK;
  }
  return rc;
}

void x_shm_barrier(sqlite3_file* file) {
  ShimFile* f = shim(file);
  (void)flush_wal_of(f);  // a failure stays on the log file
  f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  ShimFile* f = shim(file);
  (void)flush_wal_of(f);  // a failure stays on the log file
  return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  ShimFile* f = shim(file);
  return f->real->pMethods->xFetch(f->real, off, n, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  ShimFile* f = shim(file);
  // Without a page, the whole memory map goes (SQLite does so when it finds the file changed).
  std::optional<phase_trace::Scope> unmapping;
  if (p == nullptr) unmapping.emplace(phase_trace::kUnmap);
  return f->real->pMethods->xUnfetch(f->real, off, p);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// For a file whose own methods lack the shared-memory and memory-map calls.
const sqlite3_io_methods kMethodsV1 = {
    1,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
           int* out_flags) {
  sqlite3_vfs* root = root_of(vfs);
  auto* f = new (file) ShimFile();
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(ShimFile));
  int rc = root->xOpen(root, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~ShimFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Without the shared-memory calls SQLite uses no WAL on a file; such a file is passed through
  // with version-1 methods, as its own are.
  const bool has_shm = f->real->pMethods->iVersion >= 3;
  f->is_main = has_shm && (flags & SQLITE_OPEN_MAIN_DB) && name;
  f->is_wal = has_shm && (flags & SQLITE_OPEN_WAL) && name;
  if (f->is_main || f->is_wal) {
    std::lock_guard lock(g_files_mu);
    if (f->is_main) {
      f->name = name;
      f->fd = descriptor_of(f->real, name);
      main_files()[name] = f;
    } else {
      auto it = main_files().find(sqlite3_filename_database(name));
      if (it != main_files().end()) {
        f->main = it->second;
        it->second->wal = f;
      } else {
        f->is_wal = false;  // no database file to guard its publication: write through
      }
    }
  }
  file->pMethods = has_shm ? &kMethods : &kMethodsV1;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return root_of(vfs)->xDelete(root_of(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return root_of(vfs)->xAccess(root_of(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return root_of(vfs)->xFullPathname(root_of(vfs), name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return root_of(vfs)->xDlOpen(root_of(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  root_of(vfs)->xDlError(root_of(vfs), n, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return root_of(vfs)->xDlSym(root_of(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { root_of(vfs)->xDlClose(root_of(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return root_of(vfs)->xRandomness(root_of(vfs), n, out);
}
int x_sleep(sqlite3_vfs* vfs, int us) { return root_of(vfs)->xSleep(root_of(vfs), us); }
int x_current_time(sqlite3_vfs* vfs, double* out) {
  return root_of(vfs)->xCurrentTime(root_of(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return root_of(vfs)->xGetLastError(root_of(vfs), n, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return root_of(vfs)->xCurrentTimeInt64(root_of(vfs), out);
}
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return root_of(vfs)->xSetSystemCall(root_of(vfs), name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return root_of(vfs)->xGetSystemCall(root_of(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return root_of(vfs)->xNextSystemCall(root_of(vfs), name);
}

void lock_files() { g_files_mu.lock(); }
void unlock_files() { g_files_mu.unlock(); }

// Byte ranges of SQLite's locking protocol: the range a connection reading the database holds
// shared (from PENDING_BYTE + 2), and the byte of the log index that every process using the
// index holds shared while it does.
constexpr off_t kSharedFirst = off_t{0x40000000} + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kIndexInUseByte = 128;

bool lock_shared(int fd, off_t start, off_t len) {
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = start;
  lk.l_len = len;
  return ::fcntl(fd, F_SETLK, &lk) == 0;
}

// A child inherits SQLite's record that this process holds a shared lock on every database its
// connections have open, and on the log index of each, but not the locks: they belong to the
// parent. The child's own connections to such a file join the record and take none of their
// own, and the parent, closing its last connection, would find the file unused by others, fold
// the log in and delete it while the child goes on writing to it. So the child takes the locks
// the record claims. They are never released: SQLite here never drops the record (the inherited
// connections are never closed), and the index's descriptor is never closed either, as closing
// any descriptor of a file drops every lock of the process on it.
void take_inherited_locks() {
  std::vector<std::pair<dev_t, ino_t>> done;
  for (const auto& [name, f] : main_files()) {
    struct stat st {};
    if (f->fd < 0 || ::fstat(f->fd, &st) != 0) continue;
    const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    if (std::find(done.begin(), done.end(), id) != done.end()) continue;
    done.push_back(id);
    (void)lock_shared(f->fd, kSharedFirst, kSharedSize);
    if (!f->wal) continue;  // no log open: SQLite has no index of it either
    const std::string index = std::string(f->name) + "-shm";
    const int fd = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
    // Without the lock the descriptor may go: this process holds no lock on the index yet.
    if (fd >= 0 && !lock_shared(fd, kIndexInUseByte, 1)) ::close(fd);
  }
}

void unlock_files_in_child() {
  take_inherited_locks();
  g_files_mu.unlock();
}

const char* register_over(sqlite3_vfs* root, const char* name) {
  // Version 3 is what every SQLite of the last decade provides; anything older is used as is.
  if (!root || root->iVersion < 3) return nullptr;
  static const bool fork_guarded = [] {
    hold_across_fork(lock_files, unlock_files, unlock_files_in_child);
    return true;
  }();
  (void)fork_guarded;
  // Registered for the life of the process, as SQLite keeps pointing at it.
  auto* vfs = new sqlite3_vfs();
  std::memset(vfs, 0, sizeof *vfs);
  vfs->iVersion = 3;
  vfs->szOsFile = static_cast<int>(sizeof(ShimFile)) + root->szOsFile;
  vfs->mxPathname = root->mxPathname;
  vfs->zName = name;
  vfs->pAppData = root;
  vfs->xOpen = x_open;
  vfs->xDelete = x_delete;
  vfs->xAccess = x_access;
  vfs->xFullPathname = x_full_pathname;
  vfs->xDlOpen = x_dl_open;
  vfs->xDlError = x_dl_error;
  vfs->xDlSym = x_dl_sym;
  vfs->xDlClose = x_dl_close;
  vfs->xRandomness = x_randomness;
  vfs->xSleep = x_sleep;
  vfs->xCurrentTime = x_current_time;
  vfs->xGetLastError = x_get_last_error;
  vfs->xCurrentTimeInt64 = x_current_time_int64;
  vfs->xSetSystemCall = x_set_system_call;
  vfs->xGetSystemCall = x_get_system_call;
  vfs->xNextSystemCall = x_next_system_call;
  if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
    delete vfs;
    return nullptr;
  }
  return vfs->zName;
}

const char* register_vfs() {
  // Only the platform's plain file layer is wrapped: a default registered by someone else (a
  // checksum or encryption layer, say) must see every byte itself, so it is used as it is.
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (!root || std::strcmp(root->zName, "unix") != 0) return nullptr;
  return register_over(root, "tarnwick-wal");
}

}  // namespace

const char* wal_batching_vfs_name() {
  static const char* name = register_vfs();
  return name;
}

const char* register_wal_batching_vfs_over(sqlite3_vfs* root, const char* name) {
  return register_over(root, name);
}

}  // namespace tarnwick::store

// A VFS for tests, layered over the platform's: each file passes every call through to the
// platform's file beneath it, except the calls a test replaces to inject a fault or a delay.
#pragma once

#include <sqlite3.h>

namespace tarnwick::store::testing {

// A file of a layer; the platform's file lives right after it.
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
  int open_flags;  // as the file was opened (SQLITE_OPEN_WAL for a log, say)
};

inline sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f)->real; }
inline int open_flags_of(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f)->open_flags; }

namespace layer_detail {

inline int close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
inline int read(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), out, n, off);
}
inline int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xWrite(real_of(f), data, n, off);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
inline int sync(sqlite3_file* f, int flags) {
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
inline int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
inline int lock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
inline int unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
inline int check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
inline int file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
inline int sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
inline int device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
inline int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
inline int shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
inline int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// The layer's methods travel in its VFS's app data.
inline int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                int* out_flags) {
  auto* f = reinterpret_cast<LayerFile*>(file);
  sqlite3_vfs* below = sqlite3_vfs_find("unix");
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(LayerFile));
  f->open_flags = flags;
  const int rc = below->xOpen(below, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  file->pMethods = static_cast<const sqlite3_io_methods*>(vfs->pAppData);
  return SQLITE_OK;
}

}  // namespace layer_detail

// Methods that pass every call through; a layer copies them and replaces what it changes.
inline sqlite3_io_methods pass_through_methods() {
  using namespace layer_detail;
  return {3,           close,        read,
          write,       truncate,     sync,
          file_size,   lock,         unlock,
          check_reserved,            file_control,
          sector_size, device_characteristics,
          shm_map,     shm_lock,     shm_barrier,
          shm_unmap,   fetch,        unfetch};
}

// Registers, once per name, a layer over the platform's files whose files use `methods` (which
// must outlive every connection). Returns the name, or nullptr where SQLite refused it.
inline const char* register_layer(sqlite3_vfs& vfs, const char* name,
                                  const sqlite3_io_methods* methods) {
  sqlite3_vfs* below = sqlite3_vfs_find("unix");
  if (below == nullptr) return nullptr;
  vfs = *below;
  vfs.zName = name;
  vfs.szOsFile = static_cast<int>(sizeof(LayerFile)) + below->szOsFile;
  vfs.xOpen = layer_detail::open;
  vfs.pAppData = const_cast<sqlite3_io_methods*>(methods);
  vfs.pNext = nullptr;
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? name : nullptr;
}

}  // namespace tarnwick::store::testing

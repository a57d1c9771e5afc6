// A thin SQLite VFS over the platform's default one that writes the frames of a WAL commit with a
// couple of system calls instead of two per page. Everything else passes straight through. A
// failed write of the log is never lost: it fails the transaction it belongs to.
// Registration is thread-safe; each file object belongs to its connection's thread.
#pragma once

#include <sqlite3.h>

namespace tarnwick::store {

// The name to open file databases with; registers the VFS on first use. Null if the platform
// has no default VFS to wrap (callers then open with the default).
const char* wal_batching_vfs_name();

// For tests: registers one more instance of the layer, named `name` (a string that lives for the
// process), over `root` instead of the platform's file layer. Null when `root` cannot be wrapped.
const char* register_wal_batching_vfs_over(sqlite3_vfs* root, const char* name);

// A file control of this layer on a database file: starts writing its dirty pages out to storage
// without waiting for them (no sync: nothing becomes durable by it). SQLITE_NOTFOUND where the
// file is not this layer's or its descriptor is unknown.
inline constexpr int kStartWritebackFileControl = 0x74770001;

}  // namespace tarnwick::store

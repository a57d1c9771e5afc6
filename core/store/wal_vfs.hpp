// A thin SQLite VFS over the platform's default one that writes the frames of a WAL commit with a
// couple of system calls instead of two per page. Everything else passes straight through.
// Registration is thread-safe; each file object belongs to its connection's thread.
#pragma once

namespace tarnwick::store {

// The name to open file databases with; registers the VFS on first use. Null if the platform
// has no default VFS to wrap (callers then open with the default).
const char* wal_batching_vfs_name();

}  // namespace tarnwick::store

// A thin wrapper over SQLite's own page cache that skips truncations with nothing to remove.
// SQLite truncates a connection's cache at the end of every write transaction; once a B-tree
// page split has passed through a temporary page number far beyond the end of the file, the
// default cache answers every such call with a walk over all of its pages. The wrapper tracks
// which pages may lie at or beyond the limit and passes a truncation on only when one might.
#pragma once

#include <sqlite3.h>

namespace tarnwick::store {

// Installs the wrapper, once per process (every call after the first returns the first one's
// answer). Effective only before SQLite is first initialized in the process; once in place it
// serves every SQLite connection of the process, ours or not. True when the wrapper is in place.
bool install_page_cache_wrapper();

// The wrapper's methods (for tests; usable once the wrapper is installed and SQLite initialized).
const sqlite3_pcache_methods2& page_cache_wrapper_methods();

}  // namespace tarnwick::store

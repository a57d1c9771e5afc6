// How a connection waits for a lock another connection holds. Safe from any thread; the wait
// state is the calling thread's own.
#pragma once

#include <sqlite3.h>

namespace tarnwick::store {

// Makes `db` retry a lock held elsewhere for up to `timeout_ms` of wall time, in short steps
// (tens of microseconds growing to a millisecond) with a little jitter. SQLite's own handler
// sleeps up to 100 ms between tries, so a connection of one process can lose the write lock to
// the back-to-back transactions of another for the whole timeout and be refused; retrying about
// every millisecond it finds the lock free between two of them. Replaces any handler or timeout
// set before (sqlite3_busy_timeout does the same to this one).
int set_busy_wait(sqlite3* db, int timeout_ms);

}  // namespace tarnwick::store

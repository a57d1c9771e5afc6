// The allocator settings of a long-lived server process. Called once, before the server starts
// its threads; process-wide, so only the server commands call it (never the Python module).
#pragma once

#include <cstddef>

namespace tarnwick::cli::server {

// At most this many malloc arenas, however many threads the server runs.
inline constexpr int kServerArenas = 4;
// Blocks from this size on are mapped on their own and returned to the system when freed.
inline constexpr size_t kServerMapFromBytes = size_t{1} << 20;

// With glibc's defaults every thread that allocates gets an arena of its own (up to eight per
// core), and each large free raises the size from which blocks are mapped (up to 32 MiB), so the
// large transient buffers of requests come from the arenas and stay there as free space: the
// process grows with its pool threads and with the largest requests each has served. These two
// bounds keep it near what the caches hold. A bound set in the environment (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_) is left as it is. Does nothing with another C library.
void bound_server_allocator();

}  // namespace tarnwick::cli::server

/*
 * Applies the header's two malloc bounds through glibc's mallopt, each one only when its
 * environment variable is unset, and ignores mallopt's result.
 */
#include "cli/server/allocator.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::cli::server {

void bound_server_allocator() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kServerArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kServerMapFromBytes));
  }
#endif
}

}  // namespace tarnwick::cli::server

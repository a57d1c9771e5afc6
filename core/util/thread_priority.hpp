// CPU priority of background threads whose work nothing waits for, so that they yield a busy
// core to the threads that answer calls instead of taking turns with them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarnwick::util {

// Puts the calling thread, and only it, at the lowest priority (nice 19). For good: without
// privileges a thread cannot raise its priority again, so call it only on a thread of its own
// that ends with its background work. Harmless when refused.
inline void lower_thread_priority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

}  // namespace tarnwick::util

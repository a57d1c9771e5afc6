// A process-wide instance of T, made on first use and never destroyed (a detached thread can never
// touch a dead one), which a forked child replaces with a fresh one: the child's copy of the old
// instance may hold a lock taken by a parent thread the child does not have. The old one is left
// as it is in the child, neither used nor destroyed. Safe from any thread.
#pragma once

#include <pthread.h>

#include <atomic>

namespace tarnwick::util {

// Define one per T at namespace scope, so the fork hook is registered as the library loads and no
// fork can come between a first use and the hook.
template <class T>
class ForkFresh {
 public:
  ForkFresh() {
    static const int hooked = ::pthread_atfork(nullptr, nullptr, &renew_in_child);
    (void)hooked;
  }
  ForkFresh(const ForkFresh&) = delete;
  ForkFresh& operator=(const ForkFresh&) = delete;

  T& get() const {
    T* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    auto* fresh = new T();
    if (instance_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
      return *fresh;
    }
    delete fresh;
    return *current;
  }

 private:
  static void renew_in_child() {
    if (instance_.load(std::memory_order_relaxed) != nullptr) {
      instance_.store(new T(), std::memory_order_release);
    }
  }

  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace tarnwick::util

/*
 * Holds one process-wide hook under a mutex; an atomic flag lets test_point return after one
 * relaxed load when none is set.
 */
#include "core/util/test_point.hpp"

#include <atomic>
#include <mutex>

namespace tarnwick::util {
namespace {

std::atomic<bool> g_hooked{false};
std::mutex g_mu;
TestPointHook g_hook;  // guarded by g_mu

}  // namespace

void set_test_point_hook_for_testing(TestPointHook hook) {
  const std::lock_guard lock(g_mu);
  g_hook = std::move(hook);
  g_hooked.store(static_cast<bool>(g_hook));
}

void test_point(std::string_view place) {
  if (!g_hooked.load(std::memory_order_relaxed)) return;
  TestPointHook hook;
  {
    const std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  // The hook runs outside the lock, so it may replace or clear itself without deadlock.
  if (hook) hook(place);
}

}  // namespace tarnwick::util

// Starts a thread of the program's own with SIGINT, SIGTERM and SIGHUP blocked, so that the
// thread that armed the clean-up takes them and holding them back there (InterruptsHeld) works.
// A thread started here never starts a program: that program would inherit the blocked signals.
#pragma once

#include <thread>
#include <utility>

#include "core/util/interrupts_held.hpp"

namespace tarnwick::util {

// As std::thread(fn, args...), and throws as it does.
template <class Fn, class... Args>
[[nodiscard]] std::thread start_thread(Fn&& fn, Args&&... args) {
  const InterruptsHeld held;  // the new thread starts with the mask in force here
  return std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
}

}  // namespace tarnwick::util

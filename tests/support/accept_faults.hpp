// Failing accepts for the test binary that links accept_faults.cpp: while a guard is alive, the
// next `count` calls of accept(2) or accept4(2) (every call, for a negative count) fail with
// `error` and take no connection from the queue. The real calls otherwise. One guard at a time.
#pragma once

namespace tarnwick::testing {

class AcceptFaults {
 public:
  AcceptFaults(int error, int count);
  ~AcceptFaults();
  AcceptFaults(const AcceptFaults&) = delete;
  AcceptFaults& operator=(const AcceptFaults&) = delete;

  // The calls failed so far, and those still to fail (negative: every one).
  int failed() const;
  int remaining() const;
  // Fails no further call.
  void stop();
};

}  // namespace tarnwick::testing

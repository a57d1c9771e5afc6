// Lock rules like those of Linux's NFS client, for the test binary that links nfs_flock.cpp: it
// carries out flock(2) as a lock over the whole file, so an exclusive flock on a descriptor open
// only for reading fails with EBADF. Off unless a guard is alive; the real flock otherwise.
#pragma once

namespace tarnwick::testing {

class NfsFlockRules {
 public:
  NfsFlockRules();
  ~NfsFlockRules();
  NfsFlockRules(const NfsFlockRules&) = delete;
  NfsFlockRules& operator=(const NfsFlockRules&) = delete;
};

}  // namespace tarnwick::testing

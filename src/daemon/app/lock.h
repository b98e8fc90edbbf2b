// The per-user single-instance lock: an exclusive, non-blocking write lock on
// "$TMPDIR/orrery-orreryid-daemon-<uid>.lock" (or /tmp when TMPDIR is unset
// or empty). The record lock ends with the process, so a stale file left by a
// killed instance does not stop a new one.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::daemon {

inline constexpr const char* kAlreadyRunning = "the program is already running";

class InstanceLock {
 public:
  explicit InstanceLock(std::string name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Fails with kAlreadyRunning when another process holds it.
  Result<> Lock();
  // Drops the record lock, closes and removes the file.
  Result<> Release();

  std::string Path() const;

 private:
  std::string name_;
  int fd_ = -1;
};

// "orrery-orreryid-daemon-<real uid>".
std::string LockName();

}  // namespace orrery::daemon

#pragma once
// One sweep or adoption at a time on a host: two at once would see each other's temporary alias as
// a local network, or both move the module and race to rewrite the configuration file. A run takes
// an exclusive lock on a file under /run/lock for as long as it lives; a second run waits for it.

#include <filesystem>
#include <ostream>

#include "common/task.hpp"

namespace tavrin::bridge_tool {

inline constexpr const char* kRunLockPath = "/run/lock/tavrin-bridge.lock";

// Holds the lock until destroyed (or until the process ends, however it ends).
class RunLock {
 public:
  RunLock() = default;
  explicit RunLock(int fd) : fd_(fd) {}
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

 private:
  int fd_ = -1;
};

// Takes the lock, first printing "another bridge sweep or adoption is running; waiting for it to
// finish" when it is held. Where the lock file cannot be made at all (no /run/lock, a read-only one)
// the run goes on without it.
Task<RunLock> take_run_lock(std::ostream& out, std::filesystem::path path = kRunLockPath);

}  // namespace tavrin::bridge_tool

#pragma once
// One sweep or adoption at a time on a host: two at once would see each other's temporary alias as
// a local network, or both move the module and race to rewrite the configuration file. A run takes
// an exclusive lock on a file for as long as it lives; a second run waits for it.
//
// Nothing but the user who runs the tool may make, replace or hold that file, or a local user could
// stop a root run or let it go on unlocked: root's lives in a directory under /run that only root can
// write to, and another user's is named after its uid. The file is opened without following a
// symbolic link and without blocking, and must be a regular file of the user's own.

#include <sys/types.h>

#include <filesystem>
#include <ostream>

#include "common/result.hpp"
#include "common/task.hpp"

namespace tavrin::bridge_tool {

inline constexpr const char* kRootRunLockDirectory = "/run/tavrin-bridge";
inline constexpr const char* kUserRunLockDirectory = "/run/lock";

// Where the lock of a run by `uid` lives: for root "/run/tavrin-bridge/run.lock" (the directory made
// when missing), for any other user "/run/lock/tavrin-bridge-{uid}.lock".
std::filesystem::path run_lock_path(uid_t uid);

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

// Takes the lock of the user who runs the tool, first printing "another bridge sweep or adoption is
// running; waiting for it to finish" when it is held. The wait polls on the event loop, so the run's
// stop signals end it at once. Errors, each naming the path: "could not make {dir}: {error}", "{dir}
// is not a directory that only root can write to", "could not open {path}: {error}", "{path} is a
// symbolic link, not a lock file", "{path} is not a regular file", "{path} has {n} hard links; a
// lock file has one", "{path} belongs to uid {n}, not to
// this user (uid {m})", "could not lock {path}: {error}".
Task<Result<RunLock>> take_run_lock(std::ostream& out);

}  // namespace tavrin::bridge_tool

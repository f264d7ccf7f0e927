#include "run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/blocking.hpp"

namespace tavrin::bridge_tool {

namespace {

// Opens the lock file, making it when missing. Not O_CREAT on an existing file: in a sticky
// directory the kernel may refuse that for a file another user made.
int open_lock_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

Task<RunLock> take_run_lock(std::ostream& out, std::filesystem::path path) {
  const int fd = open_lock_file(path);
  if (fd < 0) co_return RunLock();
  RunLock lock(fd);
  int taken;
  while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken == 0) co_return lock;
  if (errno != EWOULDBLOCK) co_return RunLock();
  out << "another bridge sweep or adoption is running; waiting for it to finish\n" << std::flush;
  auto waiting = runtime::spawn_blocking([fd] {
    int r;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return r == 0;
  });
  if (!co_await std::move(waiting)) co_return RunLock();
  co_return lock;
}

}  // namespace tavrin::bridge_tool

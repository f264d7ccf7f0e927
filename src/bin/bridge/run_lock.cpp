#include "run_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/time.hpp"

namespace tavrin::bridge_tool {

namespace {

namespace fs = std::filesystem;

// Short enough that a freed lock is taken without a noticeable pause; nothing else waits on it.
constexpr std::chrono::milliseconds kLockPoll{100};

std::string error_text(int error) { return std::strerror(error); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Root's directory, made when missing. Only root can write to /run, and the directory must keep it
// so: a directory that another user could write to would let them plant the lock.
Result<int> open_root_directory(const fs::path& directory) {
  const std::string shown = directory.string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
          (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return unexpected(fmt::format("{} is not a directory that only root can write to", shown));
      }
      return fd;
    }
    if (errno == ELOOP || errno == ENOTDIR) {
      return unexpected(fmt::format("{} is not a directory that only root can write to", shown));
    }
    if (errno != ENOENT) return unexpected(fmt::format("could not open {}: {}", shown, error_text(errno)));
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      return unexpected(fmt::format("could not make {}: {}", shown, error_text(errno)));
    }
  }
  return unexpected(fmt::format("could not open {}: {}", shown, error_text(ENOENT)));
}

// Opens the lock file, making it when missing, and checks that it is a regular file of the user's
// own. Never follows a symbolic link, never waits for a FIFO's other end. Not O_CREAT on an existing
// file: in a sticky directory the kernel may refuse that for a file another user made.
Result<int> open_lock_file(int directory, const fs::path& path, uid_t uid) {
  const std::string shown = path.string();
  const std::string name = path.filename().string();
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::openat(directory, name.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = ::openat(directory, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0 && errno == ELOOP)
    return unexpected(fmt::format("{} is a symbolic link, not a lock file", shown));
  if (fd < 0) return unexpected(fmt::format("could not open {}: {}", shown, error_text(errno)));
  Fd file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return unexpected(fmt::format("could not open {}: {}", shown, error_text(errno)));
  if (!S_ISREG(info.st_mode)) return unexpected(fmt::format("{} is not a regular file", shown));
  // A second name elsewhere would let whoever may write there hold or remove the lock.
  if (info.st_nlink > 1) {
    return unexpected(fmt::format("{} has {} hard links; a lock file has one", shown, info.st_nlink));
  }
  if (info.st_uid != uid) {
    return unexpected(
        fmt::format("{} belongs to uid {}, not to this user (uid {})", shown, info.st_uid, uid));
  }
  // Anyone who may open the file may hold the lock.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, 0600) != 0) {
    return unexpected(fmt::format("could not open {}: {}", shown, error_text(errno)));
  }
  return std::exchange(file.fd, -1);
}

Result<int> open_run_lock(uid_t uid) {
  const fs::path path = run_lock_path(uid);
  Fd directory;
  if (uid == 0) {
    auto opened = open_root_directory(path.parent_path());
    if (!opened) return unexpected(opened.error());
    directory.fd = *opened;
  } else {
    directory.fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory.fd < 0) {
      return unexpected(fmt::format("could not open {}: {}", path.string(), error_text(errno)));
    }
  }
  return open_lock_file(directory.fd, path, uid);
}

}  // namespace

fs::path run_lock_path(uid_t uid) {
  if (uid == 0) return fs::path(kRootRunLockDirectory) / "run.lock";
  return fs::path(kUserRunLockDirectory) / fmt::format("tavrin-bridge-{}.lock", uid);
}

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

Task<Result<RunLock>> take_run_lock(std::ostream& out) {
  const uid_t uid = ::geteuid();
  auto opened = open_run_lock(uid);
  if (!opened) co_return unexpected(opened.error());
  RunLock lock(*opened);
  bool announced = false;
  while (true) {
    if (::flock(*opened, LOCK_EX | LOCK_NB) == 0) co_return std::move(lock);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      co_return unexpected(
          fmt::format("could not lock {}: {}", run_lock_path(uid).string(), error_text(errno)));
    }
    if (!announced) {
      out << "another bridge sweep or adoption is running; waiting for it to finish\n" << std::flush;
      announced = true;
    }
    // A blocking flock would hold a thread that no stop signal frees; the loop stays free to end the
    // run on one.
    if (!co_await runtime::sleep_for(kLockPoll))
      co_return unexpected(fmt::format("interrupted while waiting for {}", run_lock_path(uid).string()));
  }
}

}  // namespace tavrin::bridge_tool

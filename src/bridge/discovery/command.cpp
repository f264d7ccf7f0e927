#include "bridge/discovery/command.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "bridge/discovery/temp_alias.hpp"

namespace tavrin::bridge::discovery {

namespace {

std::string error_text(int error) { return std::system_category().message(error); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The program's path as execv wants it: given with a "/", or the first executable regular file of
// that name in PATH (the default search path when PATH is unset, as execvp does).
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    const std::string_view dir = colon == start ? std::string_view(".") : path.substr(start, colon - start);
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

void append_capped(std::string& to, const char* data, std::size_t n) {
  if (to.size() >= kMaxCommandOutputBytes) return;
  to.append(data, std::min(n, kMaxCommandOutputBytes - to.size()));
}

}  // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& argv_text) {
  if (argv_text.empty()) return unexpected(error_text(EINVAL));
  const auto program = find_program(argv_text.front());
  if (!program) return unexpected(error_text(ENOENT));

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_fds[2], err_fds[2], exec_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return unexpected(error_text(errno));
  Fd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return unexpected(error_text(errno));
  Fd err_read(err_fds[0]), err_write(err_fds[1]);
  // Carries errno from a failed exec; closed by a successful one.
  if (::pipe2(exec_fds, O_CLOEXEC) != 0) return unexpected(error_text(errno));
  Fd exec_read(exec_fds[0]), exec_write(exec_fds[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return unexpected(error_text(errno));

  // The stop signals stay blocked from fork to exec, so the parent's handlers never run in the child.
  std::vector<int> stops = stop_signal_numbers();
  stops.push_back(SIGPIPE);
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A stop signal sent to our old group before setpgid is pending here; ignoring it discards it.
    for (const int stop : stops) {
      ::signal(stop, SIG_IGN);
      ::signal(stop, SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null_in.get(), STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err_write.get(), STDERR_FILENO) < 0) {
      const int e = errno;
      (void)!::write(exec_write.get(), &e, sizeof e);
      ::_exit(127);
    }
    // The tool's sockets are none of the command's business.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program->c_str(), argv.data());
    const int e = errno;
    (void)!::write(exec_write.get(), &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return unexpected(error_text(fork_error));
  out_write.reset();
  err_write.reset();
  exec_write.reset();
  null_in.reset();

  auto reap = [pid]() -> std::optional<int> {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    return raw;
  };

  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(exec_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    reap();
    return unexpected(error_text(exec_error));
  }

  CommandOutput output;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        append_capped(i == 0 ? output.out : output.err, buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A negative fd is skipped by poll.
        fds[i].fd = -1;
      }
    }
  }
  const auto raw = reap();
  if (!raw) return unexpected(error_text(errno));
  output.success = WIFEXITED(*raw) && WEXITSTATUS(*raw) == 0;
  if (WIFSIGNALED(*raw)) output.signal = WTERMSIG(*raw);
  return output;
}

}  // namespace tavrin::bridge::discovery

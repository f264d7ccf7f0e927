/*
 * Starts a program as a child process with fork and execve, with standard output on a pipe and
 * standard error on a pipe or a file. A reader thread drains both pipes into Impl and indexes the
 * line feeds, and it notifies a condition variable after every chunk; every wait method checks its
 * predicate under the same mutex. finish waits until the output closes, then reaps the child,
 * killing it if the limit passed. The destructor stops or kills a child not yet reaped, and
 * reaping joins the reader before Impl is freed, because the thread holds a raw pointer to it.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrin::testing {

struct ChildProcess::Impl {
  // Holds -1 until the fork succeeds.
  pid_t pid = -1;
  std::chrono::milliseconds stop_on_destroy{0};
  std::thread reader;
  // Guards out, line_ends, err and closed, which the reader thread writes; status, term_signal and
  // reaped are set only by reap.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::vector<std::size_t> line_ends;  // where in `out` each line's line feed stands
  std::string err;
  bool closed = false;
  int status = -1;
  int term_signal = 0;
  bool reaped = false;

  // `err_fd` is -1 when standard error goes elsewhere.
  void read_all(int out_fd, int err_fd) {
    int fds[2] = {out_fd, err_fd};
    std::vector<char> buffer(65536);
    // poll ignores entries whose descriptor is negative, so a closed stream drops out while the
    // other is still read.
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd pfds[2];
      for (int i = 0; i < 2; ++i) pfds[i] = {fds[i], POLLIN, 0};
      // Any poll failure other than EINTR ends the loop; the descriptors still open are closed
      // after it.
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || pfds[i].revents == 0) continue;
        // One read of up to 64 KiB for each ready stream per poll round.
        const ssize_t got = ::read(fds[i], buffer.data(), buffer.size());
        if (got > 0) {
          std::lock_guard lock(mutex);
          if (i == 0) {
            const std::size_t at = out.size();
            out.append(buffer.data(), static_cast<std::size_t>(got));
            // The search starts at the first new byte, because earlier line feeds are already
            // recorded: with "ab\nc" in out, appending "d\ne" gives at = 4, and the line feed at 5
            // is added after 2.
            for (auto nl = out.find('\n', at); nl != std::string::npos; nl = out.find('\n', nl + 1)) {
              line_ends.push_back(nl);
            }
          } else {
            err.append(buffer.data(), static_cast<std::size_t>(got));
          }
          changed.notify_all();
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[i]);
          // A read of 0 is end of file, including after POLLHUP; any error other than EINTR also
          // retires the stream.
          fds[i] = -1;
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    std::lock_guard lock(mutex);
    // Set only after both streams end; every wait treats it as "no more output will come".
    closed = true;
    changed.notify_all();
  }

  // The caller must hold the mutex and give index < line_ends.size(); for "ab\ncd\n" the ends are
  // [2, 5], and line(1) starts at 3 with length 2, giving "cd" without its line feed.
  std::string_view line(std::size_t index) const {
    const std::size_t start = index == 0 ? 0 : line_ends[index - 1] + 1;
    return std::string_view(out).substr(start, line_ends[index] - start);
  }

  // Calling it more than once does nothing, so finish and the destructor can both call it.
  void reap(bool kill_first) {
    if (reaped) return;
    if (kill_first) ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gets status -1 and the signal number; a normal exit gets its code
    // and signal 0.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    term_signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    reaped = true;
    // Joined after waitpid, once the child's pipe ends are normally closed, so the reader is
    // ending.
    if (reader.joinable()) reader.join();
  }
};

// In fds, 0 and 1 are standard output's read and write ends, and 2 and 3 are standard error's;
// with stderr_to set, fds[2] stays -1, so the reader gets no error stream and err stays empty.
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const Env& env, const std::filesystem::path& cwd, const Options& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->stop_on_destroy = options.stop_on_destroy;
  // Standard output's pipe, then standard error's pipe or file: read ends at 0 and 2.
  int fds[4] = {-1, -1, -1, -1};
  auto close_fds = [&fds] {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  };
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 gives the copies on
  // descriptors 1 and 2 no such flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.stderr_to.empty()) {
    if (::pipe2(fds + 2, O_CLOEXEC) != 0) {
      close_fds();
      throw std::runtime_error("pipe failed");
    }
  } else {
    fds[3] = ::open(options.stderr_to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fds[3] < 0) {
      close_fds();
      throw std::runtime_error("cannot open " + options.stderr_to.string());
    }
  }

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("TAVRIN_LOG=") || entry.starts_with("NO_COLOR=")) continue;
    // A given variable replaces the inherited one: the first of two entries would win.
    bool given = false;
    // A name matches only when '=' follows it, so a given PATH drops "PATH=..." but keeps
    // "PATHEXT=...".
    for (const auto& kv : env)
      given = given || (entry.starts_with(kv.first) && entry.size() > kv.first.size() &&
                        entry[kv.first.size()] == '=');
    if (given) continue;
    env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.string();
  const int death_signal = options.parent_death_signal;
  // Read before the fork, so the child can tell whether its parent ended before the death signal
  // was set.
  const pid_t parent = ::getpid();

  // The child starts with the default disposition and an empty mask, whatever the caller set.
  const pid_t pid = ::fork();
  if (pid < 0) {
    close_fds();
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, death_signal);
      // If the parent is already gone, PR_SET_PDEATHSIG would never fire, so the child exits at
      // once.
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    // If /dev/null cannot be opened, standard input stays the inherited one.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[3], STDERR_FILENO);
    // The caller's own sockets (a simulator's listener above all) must not live on in the child: a
    // listener the child inherited keeps its port taken after the simulator closed it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Exit status 126 means chdir failed and 127 means execve failed, which the caller sees
    // through finish.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(fds[3]);
  // With the write ends closed here, end of file reaches the reader only when the child's copies
  // close.
  impl_->pid = pid;
  impl_->reader =
      std::thread([impl = impl_.get(), out_fd = fds[0], err_fd = fds[2]] { impl->read_all(out_fd, err_fd); });
}

ChildProcess::~ChildProcess() {
  // Either path joins the reader before impl_ is freed; reap(true) returns at once if finish
  // already reaped.
  if (impl_->stop_on_destroy.count() > 0 && !impl_->reaped) {
    stop(impl_->stop_on_destroy);
  } else {
    impl_->reap(true);
  }
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    // The predicate also ends on closed, so output that ends without the text returns before the
    // limit, and the result is checked again for the text.
    return impl_->out.find(text) != std::string::npos || impl_->closed;
  }) && impl_->out.find(text) != std::string::npos;
}

namespace {
std::size_t occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  // Searching on from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}
}  // namespace

std::size_t ChildProcess::output_count(const std::string& text) const {
  std::lock_guard lock(impl_->mutex);
  return occurrences(impl_->out, text);
}

bool ChildProcess::wait_for_output_count(const std::string& text, std::size_t n,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    return occurrences(impl_->out, text) >= n || impl_->closed;
  }) && occurrences(impl_->out, text) >= n;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::optional<std::size_t> ChildProcess::wait_line_starting(const std::string& prefix, std::size_t from,
                                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<std::size_t> found;
  impl_->changed.wait_for(lock, limit, [&] {
    // from moves forward across predicate calls, so each wake-up only checks lines that have not
    // been checked yet.
    for (; !found && from < impl_->line_ends.size(); ++from) {
      if (impl_->line(from).starts_with(prefix)) found = from;
    }
    return found || impl_->closed;
  });
  return found;
}

std::string ChildProcess::line(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  // An index past the complete lines gives an empty string, the same as an empty line.
  return index < impl_->line_ends.size() ? std::string(impl_->line(index)) : std::string();
}

std::size_t ChildProcess::line_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->line_ends.size();
}

bool ChildProcess::running() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->closed;
}

void ChildProcess::signal(int number) {
  // Checks reaped because the pid may have been reused after waitpid.
  if (!impl_->reaped) ::kill(impl_->pid, number);
}

int ChildProcess::pid() const { return impl_->pid; }

ProgramResult ChildProcess::finish(std::chrono::milliseconds limit) {
  bool ended;
  {
    std::unique_lock lock(impl_->mutex);
    // ended is false when the output is still open at the limit.
    ended = impl_->changed.wait_for(lock, limit, [&] { return impl_->closed; });
  }
  // Called outside the lock: joining the reader while holding the mutex would deadlock, because
  // read_all takes the mutex before it returns.
  impl_->reap(!ended);
  ProgramResult result;
  std::lock_guard lock(impl_->mutex);
  // A child killed after the limit reports -1 and signal 0, not the SIGKILL that reap recorded.
  result.exit_status = ended ? impl_->status : -1;
  result.signal = ended ? impl_->term_signal : 0;
  result.out = impl_->out;
  result.err = impl_->err;
  return result;
}

ProgramResult ChildProcess::stop(std::chrono::milliseconds limit) {
  signal(SIGINT);
  return finish(limit);
}

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::chrono::milliseconds limit) {
  // The temporary is reaped by finish, so its destructor kills nothing; the environment filtering
  // still applies with an empty env.
  return ChildProcess(program, args, {}, cwd).finish(limit);
}

ProgramResult run_with_env(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildProcess::Env& env, const std::filesystem::path& cwd) {
  return ChildProcess(program, args, env, cwd).finish(std::chrono::seconds(60));
}

}  // namespace tavrin::testing

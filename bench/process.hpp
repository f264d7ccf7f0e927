#pragma once
// Programs the benchmark starts: each a child process with its standard output read by a thread of
// ours into lines (so a chatty child never blocks on a full pipe), stopped by its own pid, and asked
// to end with the benchmark should the benchmark die first.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::bench {

class Child {
 public:
  // Starts `args[0]` with `args`; standard error goes to /dev/null, TAVRIN_LOG is removed and
  // NO_COLOR set. Throws when it cannot start.
  explicit Child(const std::vector<std::string>& args);
  // Stops the child (SIGINT, then SIGKILL after 5 s) when it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // SIGINT and wait for the end, killing it after `limit`.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Waits until a line satisfies `match` (lines from `from` on, 0-based); gives its index or -1 when
  // none came within `limit` or the child ended.
  long wait_line(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  long wait_line_starting(const std::string& prefix, std::size_t from = 0,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::string line(std::size_t index) const;
  std::size_t line_count() const;

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// CPU seconds the process's threads have run so far, from the scheduler's nanosecond account (the
// task clock): rusage counts ticks, too coarse for a few milliseconds of work.
double cpu_seconds(pid_t pid);
// Resident set size in bytes (VmRSS, or another field of /proc/PID/status such as "RssAnon"), 0 when
// unreadable.
double rss_bytes(pid_t pid, const std::string& field = "VmRSS");

double median(std::vector<double> values);

}  // namespace tavrin::bench

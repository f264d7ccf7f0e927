#pragma once
// A built program running as a child process that a test or the benchmark talks to while it runs: wait
// for a text or a line on its standard output, send it a signal, read its /proc entries by pid, then
// collect everything it wrote and how it ended. A thread of ours reads the child's output as it comes,
// so a chatty child never blocks on a full pipe. The environment is the caller's own without TAVRIN_LOG
// and NO_COLOR, plus the given variables (replacing inherited ones), so the host's settings never leak in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.hpp"

namespace tavrin::testing {

// Outside the class so that it can be a default argument of the constructor.
struct ChildProcessOptions {
  // A file standard error is appended to instead of the result's `err` ("/dev/null" drops it): for a child
  // that logs more than anyone reads, or whose log must be readable the moment it is written.
  std::filesystem::path stderr_to;
  // Sent to the child should the thread that started it end first (0: none), so that a crashed
  // caller leaves nothing running.
  int parent_death_signal = 0;
  // How the destructor ends a child still running: stop() with this limit, or SIGKILL when zero.
  std::chrono::milliseconds stop_on_destroy{0};
};

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  using Options = ChildProcessOptions;

  // Starts `program` with `args` in `cwd` (the caller's own when empty), with standard input closed.
  // Throws when it cannot start.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Env& env = {}, const std::filesystem::path& cwd = {}, const Options& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits (with a generous bound) until standard output contains `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How often `text` occurs in standard output so far (occurrences may overlap).
  std::size_t output_count(const std::string& text) const;
  // Waits (with a generous bound) until `text` occurs at least `n` times.
  bool wait_for_output_count(const std::string& text, std::size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::string out() const;

  // Standard output as lines, each ended by a line feed (a last line without one is not a line yet).
  // Waits until a line from `from` on (0-based) starts with `prefix` and gives its index; nothing when
  // none came within `limit` or the output ended.
  std::optional<std::size_t> wait_line_starting(
      const std::string& prefix, std::size_t from = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::string line(std::size_t index) const;
  std::size_t line_count() const;

  // False once the child closed its standard output, as it does when it ends.
  bool running() const;
  // Ignored once the child was reaped (its pid may belong to another process by then).
  void signal(int number);
  // The child's process id, for reading its /proc entries while it runs.
  int pid() const;
  // Waits for the end (killing the child after `limit`) and gives what it wrote and its exit status.
  ProgramResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGINT, then finish(limit): the orderly end a user's Ctrl-C asks for.
  ProgramResult stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the program to its end like run_program, with the environment rules above.
ProgramResult run_with_env(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildProcess::Env& env = {}, const std::filesystem::path& cwd = {});

}  // namespace tavrin::testing

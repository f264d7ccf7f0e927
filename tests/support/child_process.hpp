#pragma once
// A built program running as a child process that a test talks to while it runs: wait for a text on
// its standard output, send it a signal, then collect everything it wrote and how it ended. For
// end-to-end tests of long-running commands (`tavrin-direct watch`). The environment is the test's
// own without TAVRIN_LOG and NO_COLOR, plus the given variables (replacing inherited ones), so the host's
// settings never leak in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.hpp"

namespace tavrin::testing {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Env& env = {}, const std::filesystem::path& cwd = {});
  // Kills the child when it is still running.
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
  void signal(int number);
  // The child's process id, for reading its /proc entries while it runs.
  int pid() const;
  // Waits for the end (killing the child after `limit`) and gives what it wrote and its exit status.
  ProgramResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the program to its end like run_program, with the environment rules above.
ProgramResult run_with_env(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildProcess::Env& env = {}, const std::filesystem::path& cwd = {});

}  // namespace tavrin::testing

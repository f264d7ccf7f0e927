#pragma once
// Runs one of the built programs as a child process, the way an operator or a script would, and
// collects what it wrote and how it ended. For end-to-end tests of the command-line tools; the
// environment is the test's own without TAVRIN_LOG and NO_COLOR.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::testing {

struct ProgramResult {
  int exit_status = -1;  // -1 when the program did not exit normally (signal, time limit)
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs `program` with `args` in `cwd` (the test's own directory when empty), with standard input
// closed. A program still running after `limit` is killed and reported with exit status -1.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The path of a program built by this project (`tavrin-config`, ...).
inline std::filesystem::path program_path(const std::string& name) {
  return std::filesystem::path(TAVRIN_BIN_DIR) / name;
}

}  // namespace tavrin::testing

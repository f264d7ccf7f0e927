/*
 * Runs a built program as a ChildProcess and returns what its finish call reports once the program
 * ends or the limit passes.
 */
#include "support/run_program.hpp"

#include "support/child_process.hpp"

namespace tavrin::testing {

std::filesystem::path program_path(const std::string& name) {
  return std::filesystem::path(TAVRIN_BIN_DIR) / name;
}

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::chrono::milliseconds limit) {
  ChildProcess child(program, args, {}, cwd);
  // The time limit goes to finish, which waits for the child and gathers its output and exit.
  return child.finish(limit);
}

}  // namespace tavrin::testing

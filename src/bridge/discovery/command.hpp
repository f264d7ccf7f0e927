#pragma once
// Running a host command with an argument vector (never through a shell), standard input from
// /dev/null, both outputs captured, in a process group of its own: a Ctrl-C at the terminal reaches
// only us, and we decide how the command's work is finished or undone. Blocking until the command
// ends: call it through runtime::spawn_blocking, never on the event loop.

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tavrin::bridge::discovery {

// More output than this is read and dropped, so a chatty command cannot grow our memory.
inline constexpr std::size_t kMaxCommandOutputBytes = 64 * 1024;

struct CommandOutput {
  bool success = false;  // ended by exit status 0
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string out;       // raw bytes, at most kMaxCommandOutputBytes
  std::string err;
};

// Runs argv[0], found through PATH when it holds no "/", with argv as its arguments. Error: the
// system's text when it cannot be started or waited for ("No such file or directory").
Result<CommandOutput> run_command(const std::vector<std::string>& argv);

}  // namespace tavrin::bridge::discovery

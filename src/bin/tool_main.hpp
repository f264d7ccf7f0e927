#pragma once
// The common frame of the tools that run on the asynchronous runtime: the top-level task on the
// program's one runtime, "error: {message}" for a failure, and output that could not be written
// counted as a failure (a script reading a tool's answer must not take an empty one for success).

#include <exception>
#include <iostream>
#include <memory>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::bin {

// 0, or 1 with "error: {message}" on standard error after what standard output already holds.
inline Task<int> exit_status_of(Task<Result<void>> run) {
  auto result = co_await std::move(run);
  if (!result) {
    std::cout.flush();
    std::cerr << "error: " << result.error() << "\n";
    co_return 1;
  }
  co_return 0;
}

// Builds the runtime, runs `main_task` on it and gives the exit status.
inline int run_tool(Task<int> main_task) {
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::cerr << "error: could not build the asynchronous runtime: " << e.what() << "\n";
    return 1;
  }
  const int status = rt->block_on(std::move(main_task));
  if (!std::cout.flush() && status == 0) {
    std::cerr << "error: could not write to standard output\n";
    return 1;
  }
  return status;
}

}  // namespace tavrin::bin

#pragma once
// Spawning tasks with a handle that can abort them and wait for their end with a time limit.
// Dropping a handle detaches the task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/task.hpp"
#include "runtime/latch.hpp"
#include "runtime/loop_thread.hpp"

namespace tavrin::runtime {

namespace detail {
struct TaskState {
  explicit TaskState(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  LoopAffinity affinity;
  Latch finished;
};
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

  // Ends the task at its next suspension point (a terminal cancellation). The one call that may come
  // from any thread: it posts to the task's loop. The others belong to that loop.
  void abort();
  bool finished() const;
  // Gives true when the task ended within `limit`.
  Task<bool> join_for(std::chrono::steady_clock::duration limit);
  Task<void> join();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Runs `task` on `executor` (the event loop: one thread, so no strand is needed). An exception that escapes
// the task (a bug: tasks catch their own failures) is written to standard error with `name`.
TaskHandle spawn(asio::any_io_executor executor, Task<void> task, std::string name = "task");

}  // namespace tavrin::runtime

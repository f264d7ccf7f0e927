#pragma once
// The tasks of one part of a program that end together: a daemon generation holds every task it
// starts in one group, so that its stop leaves nothing of it running and a test can count what runs.
// Loop-only, like the tasks it holds.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::runtime {

class TaskGroup {
 public:
  TaskGroup() = default;
  explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Starts `task` on the group's executor as one of its tasks; `name` is how the group reports it.
  void spawn(std::string name, Task<void> task);
  // Takes in a task someone else spawned (a broker client's pump).
  void add(std::string name, TaskHandle task);

  const asio::any_io_executor& executor() const { return executor_; }

  // How many of its tasks called `name` (every task, when empty) have not ended.
  std::size_t running(std::string_view name = {}) const;

  // Aborts its tasks called `name` at once: those that end only when told to (a file watcher).
  void abort(std::string_view name);

  // What an end found.
  struct Ended {
    std::vector<std::string> aborted;   // still running when the bound had passed, so aborted
    std::vector<std::string> survived;  // still running when the bound had passed again after the abort
  };
  // Ends its tasks called one of `names` (every task, when empty): waits for them in reverse start order,
  // all within `bound` from now, aborts those still running then and waits for them as long again.
  // They stay in the group, so a survivor is still counted. `names` must live until the call returns.
  Task<Ended> end(std::chrono::steady_clock::duration bound, std::span<const std::string_view> names = {});

 private:
  struct Member {
    std::string name;
    TaskHandle task;
  };

  asio::any_io_executor executor_;
  std::vector<Member> members_;  // in start order
};

}  // namespace tavrin::runtime

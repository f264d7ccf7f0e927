#pragma once
// The process's one asynchronous runtime: one event-loop thread runs every task, so the thread is the
// strand (tasks never race on shared state) and a wake-up costs no hand-off between threads. Blocking
// work goes through spawn_blocking (runtime/blocking.hpp), never onto the loop. Each program creates
// exactly one and runs its top-level task with block_on; tests may create several.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "common/task.hpp"

namespace tavrin::runtime {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the loop to completion and gives its result; an exception escaping the task is
  // rethrown here. Must not be called from the loop thread itself.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the loop and joins its thread; tasks still pending are destroyed with the runtime.
  void shutdown();

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace tavrin::runtime

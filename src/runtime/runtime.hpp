#pragma once
// The process's one asynchronous runtime: a pool of worker threads (hardware concurrency by default)
// running every task. Each program creates exactly one and runs its top-level task with block_on.

#include <cstddef>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/task.hpp"

namespace tavrin::runtime {

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Runs `task` to completion and gives its result; an exception escaping the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
  }

  // Stops the workers; tasks still pending are destroyed with the runtime.
  void shutdown();

 private:
  asio::thread_pool pool_;
};

}  // namespace tavrin::runtime

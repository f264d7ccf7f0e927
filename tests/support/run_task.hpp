#pragma once
// Runs a coroutine to completion inside a test, failing the test instead of hanging when it does not
// end within a generous bound.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/task.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::testing {

inline constexpr std::chrono::seconds kTaskLimit{60};

// Runs on the given runtime (whose executor the task may use for spawning helpers).
template <class T>
T run_task(runtime::Runtime& rt, Task<T> task, std::chrono::steady_clock::duration limit = kTaskLimit) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

// Runs `fn` on the runtime's loop, waits for it and gives its result. The runtime's queues and handles
// belong to the loop (they take no lock), and the loop keeps running between a test's steps: a test
// that drops, sends on or reads from one while tasks still use it (a TaskHandle's finished() too) does
// so here.
template <class Fn>
std::invoke_result_t<Fn&> on_loop(runtime::Runtime& rt, Fn&& fn) {
  using R = std::invoke_result_t<Fn&>;
  return run_task(rt, [&fn]() -> Task<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }());
}

// Drops each of `values` (resets it to empty) on the loop: for handles whose tasks still run.
template <class... T>
void drop_on_loop(runtime::Runtime& rt, T&... values) {
  on_loop(rt, [&] { ((values = T()), ...); });
}

// Drops `value` on the runtime's loop when the scope ends, before the value itself goes: for a handle
// declared just before it whose task still runs when the test is done with it.
template <class T>
class DropOnLoop {
 public:
  DropOnLoop(runtime::Runtime& rt, T& value) : rt_(rt), value_(value) {}
  ~DropOnLoop() {
    try {
      drop_on_loop(rt_, value_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  DropOnLoop(const DropOnLoop&) = delete;
  DropOnLoop& operator=(const DropOnLoop&) = delete;

 private:
  runtime::Runtime& rt_;
  T& value_;
};

// Runs on a runtime of its own, shut down before returning.
template <class T>
T run_task(Task<T> task, std::chrono::steady_clock::duration limit = kTaskLimit) {
  runtime::Runtime rt;
  return run_task(rt, std::move(task), limit);
}

}  // namespace tavrin::testing

#pragma once
// Waiting in a test for the next value of a queue with a bound, so that a value that never comes fails
// the test instead of hanging it.

#include <chrono>
#include <optional>

#include "common/task.hpp"
#include "runtime/queue.hpp"

namespace tavrin::testing {

// The next value of `rx`, or nothing once the queue has ended or `deadline` passed first (rx.ended()
// tells the two apart). A value sent after the deadline stays queued. `rx` must outlive the wait.
template <class T>
Task<std::optional<T>> recv_until(runtime::Receiver<T>& rx, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto v = rx.try_recv()) co_return v;
    if (rx.ended() || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    if (!co_await rx.ready_until(deadline)) co_return std::nullopt;
  }
}

}  // namespace tavrin::testing
